#include <QCoreApplication>

#include <gtest/gtest.h>

// Tests whose code needs Qt's event machinery (threads with event loops, network access)
// run under a QCoreApplication.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
