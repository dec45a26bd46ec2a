#pragma once

#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <algorithm>
#include <utility>

// The sequences behind a transfer list the window holds whole from snapshots and patches from
// deltas, counted on one link. A whole list can be older than a delta already applied: the
// answer to agent.subscribe is read from the agent's last stored snapshot on its control
// thread, a delta sent meanwhile can pass it on the way, and the client holds events behind a
// pending answer only for so long. Such a list holds what the delta changed as it was before.
class DesktopTransferListSequences
{
public:
    // `sequence` is the delta's; 0 when unknown, which notes nothing.
    void noteDelta(qint64 sequence, bool reset)
    {
        m_delta = std::max(m_delta, sequence);
        if (reset)
            m_list = std::max(m_list, sequence);
    }
    void noteNamed(const QString &key, qint64 sequence)
    {
        if (sequence <= 0)
            return;
        qint64 &noted = m_named[key];
        noted = std::max(noted, sequence);
    }
    // Whether a delta applied is newer than a whole list of `sequence`: its other figures
    // (counts) are then the newer word.
    [[nodiscard]] bool deltaNewerThan(qint64 sequence) const
    {
        return sequence > 0 && sequence < m_delta;
    }
    // The figures besides its records (counts) that the delta of `sequence` carried; those of
    // the newest delta are kept.
    void noteDeltaFigures(qint64 sequence, QJsonObject figures)
    {
        if (sequence <= 0 || sequence < m_figuresSequence)
            return;
        m_figuresSequence = sequence;
        m_figures = std::move(figures);
    }
    // The newest delta's figures when that delta is newer than a whole list of `sequence`,
    // else nothing.
    [[nodiscard]] QJsonObject deltaFiguresNewerThan(qint64 sequence) const
    {
        return sequence > 0 && sequence < m_figuresSequence ? m_figures : QJsonObject();
    }

    // Puts the whole list `listed` of `sequence` (0 when unknown: taken as it is) in place of
    // `held`, keeping the window's word on what a newer delta named, so one the delta ended
    // does not come back; `kept`, when given, gets the keys whose held value stayed. A list
    // older than the whole list held changes nothing: false.
    template <typename T>
    bool replace(QHash<QString, T> &held, QHash<QString, T> listed, qint64 sequence,
        QSet<QString> *kept = nullptr)
    {
        const bool known = sequence > 0;
        if (known && sequence < m_list)
            return false;
        if (known)
            m_list = sequence;
        for (auto it = m_named.begin(); it != m_named.end();) {
            if (!known || it.value() <= sequence) {
                it = m_named.erase(it);
                continue;
            }
            const auto stays = held.constFind(it.key());
            if (stays != held.constEnd()) {
                listed.insert(it.key(), stays.value());
                if (kept)
                    kept->insert(it.key());
            } else {
                listed.remove(it.key());
            }
            ++it;
        }
        held = std::move(listed);
        return true;
    }

private:
    // The newest whole list: a snapshot's, or a delta's that reset the list.
    qint64 m_list = 0;
    // The newest delta.
    qint64 m_delta = 0;
    // The newest delta that noted figures, and those figures.
    qint64 m_figuresSequence = 0;
    QJsonObject m_figures;
    // The keys each delta named, with its sequence, until a whole list at least as new comes.
    QHash<QString, qint64> m_named;
};
