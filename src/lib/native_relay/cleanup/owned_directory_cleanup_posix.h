#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>

#include <functional>

namespace vorlen::native::detail {

// Removes the folder at `path` only while it is empty and still has `expected_identity`
// ("device:inode"), through a crash-safe journal in a private recovery folder under `anchor`
// (the folder's parent when `anchor` is empty). True when nothing is left to do: removed,
// already gone, or not empty and left alone.
[[nodiscard]] bool posix_remove_owned_empty_directory(const QString &path,
                                                      const QString &expected_identity,
                                                      const QString &anchor, QString *error);
// Finishes or puts back every removal an earlier run left under `anchor`.
[[nodiscard]] bool posix_recover_owned_directory_cleanup(const QString &anchor, QString *error);

// The identity text of the folder at `path`, reached without following links; empty when it
// cannot be opened or is not a folder.
[[nodiscard]] QString posix_directory_identity(const QString &path);

// Creates the last component of `path` (mode 0700, not recursively) inside its parent, which is
// reached without following links; fails when anything already has that name.
[[nodiscard]] bool posix_create_directory_no_follow(const QString &path);

// The journal's stored texts: the job folder's name and a document's bytes.
[[nodiscard]] QByteArray owned_directory_cleanup_job_name(const QString &path,
                                                          const QString &expected_identity,
                                                          const QString &anchor_identity);
[[nodiscard]] QByteArray owned_directory_cleanup_document(const QJsonObject &document);

// Called at each step of a removal with the step's name; tests use it to kill the process or
// change the tree at that point. Empty in the agent.
void set_owned_directory_cleanup_step_hook(std::function<void(QByteArrayView step)> hook);

} // namespace vorlen::native::detail
