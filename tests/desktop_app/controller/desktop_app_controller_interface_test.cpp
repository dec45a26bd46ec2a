// The controller's QML interface against its transcribed table: a misspelt or missing member
// fails here instead of reading as undefined in QML.

#include "desktop_app/controller/desktop_app_controller.h"

#include <QFile>
#include <QMetaEnum>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

// The table file and the Qt meta-object are both turned into these strings, and the tests compare
// them as plain text. A change to the spacing or word order here must therefore be made in the
// code that builds the actual side as well.
struct Expected
{
    QStringList signal_list; // "name(Type name,...)"
    QStringList methods; // "ret name(Type name,...) [const] [clone]"
    QStringList properties; // "Type name access notify"
    QHash<QString, QStringList> roles; // model -> "Key=value"
};

// Both the table side and describe() go through here, so the brackets and commas match. An empty
// list gives "()".
QString parameter_list(const QStringList &parameters)
{
    return QLatin1Char('(') + parameters.join(QLatin1Char(',')) + QLatin1Char(')');
}

// Turns each table row into the text the meta-object should produce. A file that fails to open is
// recorded as a failure but does not stop the read: readAll() then yields nothing and the table
// stays empty.
Expected read_table()
{
    Expected expected;
    QFile file(QStringLiteral(
        VF_TEST_SOURCE_DIR "/desktop_app/controller/desktop_app_controller_interface.txt"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
    for (const QString &raw : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        if (raw.isEmpty() || raw.startsWith(QLatin1Char('#')))
            continue;
        // value() returns an empty string for a missing cell, so a short row reads as having blank
        // cells instead of asserting.
        const QStringList cells = raw.split(QLatin1Char('|'));
        // A row with an unknown kind adds nothing, so only the counts and comparisons in the tests
        // can reveal a mistyped one.
        const QString kind = cells.value(0);
        if (kind == QLatin1String("signal")) {
            const QStringList parameters
                = cells.value(2).isEmpty() ? QStringList() : cells.value(2).split(QLatin1Char(','));
            expected.signal_list.append(cells.value(1) + parameter_list(parameters));
        } else if (kind == QLatin1String("method")) {
            const QStringList parameters
                = cells.value(4).isEmpty() ? QStringList() : cells.value(4).split(QLatin1Char(','));
            QStringList plain;
            int defaults = 0;
            // Defaults are cut from the text but counted. C++ allows them only at the end of a
            // parameter list, so the count says how many parameters can be dropped.
            // "method|f|bool||int a,int b=1" gives "bool f(int a,int b)" and then "bool f(int a)
            // clone".
            for (const QString &parameter : parameters) {
                plain.append(parameter.section(QLatin1Char('='), 0, 0));
                defaults += parameter.contains(QLatin1Char('=')) ? 1 : 0;
            }
            const QString suffix
                = cells.value(3) == QLatin1String("const") ? QStringLiteral(" const") : QString();
            // Each defaulted trailing parameter adds an entry without it.
            for (int dropped = 0; dropped <= defaults; ++dropped)
                expected.methods.append(cells.value(2) + QLatin1Char(' ') + cells.value(1)
                    + parameter_list(plain.mid(0, plain.size() - dropped)) + suffix
                    + (dropped > 0 ? QStringLiteral(" clone") : QString()));
        } else if (kind == QLatin1String("property")) {
            // A property without a notify signal ends in a space. The actual side builds the same
            // trailing space, so neither may be trimmed alone.
            expected.properties.append(cells.value(2) + QLatin1Char(' ') + cells.value(1)
                + QLatin1Char(' ') + cells.value(3) + QLatin1Char(' ') + cells.value(4));
        } else if (kind == QLatin1String("role")) {
            expected.roles[cells.value(1)].append(
                cells.value(2) + QLatin1Char('=') + cells.value(3));
        }
    }
    return expected;
}

// Leaves the return type out, because signals are compared without it. The invokable test puts it
// in front itself.
QString describe(const QMetaMethod &method)
{
    QStringList parameters;
    for (int i = 0; i < method.parameterCount(); ++i)
        parameters.append(QString::fromLatin1(method.parameterTypeName(i)) + QLatin1Char(' ')
            + QString::fromLatin1(method.parameterNames().at(i)));
    return QString::fromLatin1(method.name()) + parameter_list(parameters);
}

// The file is parsed once, on first use, and then shared. A failure to open it is therefore
// reported in whichever test asks first.
const Expected &expected()
{
    static const Expected table = read_table();
    return table;
}

} // namespace

// Fixed totals catch an entry that disappears from the class and the table together, which the
// comparisons alone would accept. The method total includes the clones, and the role total counts
// models, not single roles.
TEST(DesktopAppControllerInterface, TableCountsMatchTheInterface)
{
    EXPECT_EQ(expected().signal_list.size(), 35);
    EXPECT_EQ(expected().methods.size(), 209);
    EXPECT_EQ(expected().properties.size(), 360);
    EXPECT_EQ(expected().roles.size(), 13);
}

TEST(DesktopAppControllerInterface, ClassNameAndBase)
{
    const QMetaObject &meta = DesktopAppController::staticMetaObject;
    EXPECT_STREQ(meta.className(), "DesktopAppController");
    // Pointer equality demands QObject as the direct base, so a class slipped in between fails.
    EXPECT_EQ(meta.superClass(), &QObject::staticMetaObject);
    EXPECT_EQ(meta.classInfoCount(), 0);
    EXPECT_EQ(meta.enumeratorCount(), 0);
    EXPECT_EQ(meta.constructorCount(), 0);
}

TEST(DesktopAppControllerInterface, SignalsInOrderWithParameterNames)
{
    const QMetaObject &meta = DesktopAppController::staticMetaObject;
    QStringList actual;
    // Starting at methodOffset() skips what QObject contributes, such as destroyed() and
    // deleteLater().
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        if (method.methodType() == QMetaMethod::Signal) {
            EXPECT_EQ(method.access(), QMetaMethod::Public);
            actual.append(describe(method));
        }
    }
    EXPECT_EQ(actual, expected().signal_list);
}

TEST(DesktopAppControllerInterface, InvokableEntriesWithDefaultClonesAndConstness)
{
    const QMetaObject &meta = DesktopAppController::staticMetaObject;
    QStringList actual;
    int consts = 0;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        if (method.methodType() == QMetaMethod::Signal)
            continue;
        // A member declared as a slot reports QMetaMethod::Slot and fails here, even though QML
        // could still call it.
        EXPECT_EQ(method.methodType(), QMetaMethod::Method) << method.methodSignature().data();
        EXPECT_EQ(method.access(), QMetaMethod::Public);
        // Clones are skipped so that a const method with default arguments counts once.
        consts += method.isConst() && !(method.attributes() & QMetaMethod::Cloned) ? 1 : 0;
        actual.append(QString::fromLatin1(method.typeName()) + QLatin1Char(' ') + describe(method)
            + (method.isConst() ? QStringLiteral(" const") : QString())
            + ((method.attributes() & QMetaMethod::Cloned) ? QStringLiteral(" clone") : QString()));
    }
    // Both sides are sorted, so the declaration order of invokables is free, unlike that of
    // signals and properties. Duplicates still matter because these are lists, not sets.
    QStringList expectedMethods = expected().methods;
    QStringList sortedActual = actual;
    expectedMethods.sort();
    sortedActual.sort();
    EXPECT_EQ(sortedActual, expectedMethods);
    EXPECT_EQ(actual.size(), 209);
    EXPECT_EQ(consts, 3);
}

TEST(DesktopAppControllerInterface, PropertiesInOrderWithAccessAndNotify)
{
    const QMetaObject &meta = DesktopAppController::staticMetaObject;
    QStringList actual;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        const QMetaProperty property = meta.property(i);
        QString access = QStringLiteral("read");
        // Constant is tested first, then writable; what remains is "read".
        if (property.isConstant())
            access = QStringLiteral("constant");
        else if (property.isWritable())
            access = QStringLiteral("write");
        EXPECT_FALSE(property.isResettable()) << property.name();
        EXPECT_FALSE(property.isBindable()) << property.name();
        EXPECT_FALSE(property.isRequired()) << property.name();
        actual.append(QString::fromLatin1(property.typeName()) + QLatin1Char(' ')
            + QString::fromLatin1(property.name()) + QLatin1Char(' ') + access + QLatin1Char(' ')
            + (property.hasNotifySignal() ? QString::fromLatin1(property.notifySignal().name())
                                          : QString()));
    }
    EXPECT_EQ(actual, expected().properties);
}

namespace {

// Lists the roles of one model as "Key=value" in declaration order, so both renumbering and
// reordering fail. It also requires the model to derive directly from QAbstractListModel and to
// add no methods or properties of its own, with Role as its single enum.
QStringList role_keys(const QMetaObject &meta)
{
    QStringList keys;
    EXPECT_EQ(meta.superClass(), &QAbstractListModel::staticMetaObject) << meta.className();
    EXPECT_EQ(meta.methodCount(), meta.methodOffset()) << meta.className();
    EXPECT_EQ(meta.propertyCount(), meta.propertyOffset()) << meta.className();
    EXPECT_EQ(meta.enumeratorCount() - meta.enumeratorOffset(), 1) << meta.className();
    const int index = meta.indexOfEnumerator("Role");
    // Without the enum the empty list goes back to the caller, whose comparison then fails.
    if (index < 0)
        return keys;
    const QMetaEnum role = meta.enumerator(index);
    EXPECT_FALSE(role.isFlag());
    EXPECT_FALSE(role.isScoped());
    for (int i = 0; i < role.keyCount(); ++i)
        keys.append(
            QString::fromLatin1(role.key(i)) + QLatin1Char('=') + QString::number(role.value(i)));
    return keys;
}

} // namespace

TEST(DesktopAppControllerInterface, ListModelRoles)
{
    const QList<const QMetaObject *> models { &RelayTransferListModel::staticMetaObject,
        &TeamWorkspaceListModel::staticMetaObject, &TeamMemberListModel::staticMetaObject,
        &TeamVaultAccessVaultListModel::staticMetaObject,
        &TeamVaultAccessMemberListModel::staticMetaObject,
        &TeamVaultAccessEntryListModel::staticMetaObject, &TransferQueueListModel::staticMetaObject,
        &VaultWorkspaceListModel::staticMetaObject, &VaultEntryListModel::staticMetaObject,
        &VaultShareLinkListModel::staticMetaObject, &VaultActivityListModel::staticMetaObject,
        &VaultIntakeListModel::staticMetaObject, &VaultSyncConditionListModel::staticMetaObject };
    // Equal sizes plus a lookup for each class name make the match work both ways: a model present
    // only in the table fails here, and one present only in this list fails in the loop.
    ASSERT_EQ(models.size(), expected().roles.size());
    for (const QMetaObject *meta : models) {
        const QString name = QString::fromLatin1(meta->className());
        ASSERT_TRUE(expected().roles.contains(name)) << name.toStdString();
        EXPECT_EQ(role_keys(*meta), expected().roles.value(name)) << name.toStdString();
    }
}
