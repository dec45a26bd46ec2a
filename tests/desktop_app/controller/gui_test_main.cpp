#include <QGuiApplication>

#include <gtest/gtest.h>

// The controller opens URLs and reads screens: it runs under a GUI application (offscreen).
int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
