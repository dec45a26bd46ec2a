#include <QApplication>

#include <gtest/gtest.h>

#include "support/test_run_folder.h"

// Tests of the window's code run under a widgets application on the offscreen platform, so
// they need no display.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Made first, removed last: everything else of the run keeps its temporary folders in it.
    const vf::test_support::TestRunFolder run_folder;
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
