#include "WindowTitle.h"

#include <QDir>
#include <gtest/gtest.h>

namespace {

struct TitleCase {
    const char* name;
    const char* folder;
    const char* operatorName;
    const char* title;
};

class WindowTitle : public ::testing::TestWithParam<TitleCase> {};

TEST_P(WindowTitle, NamesFolderAndOperator) {
    const TitleCase& c = GetParam();
    const QString expected = QString::fromUtf8(c.title).replace(
        QStringLiteral("<folder>"), QDir::toNativeSeparators(QString::fromUtf8(c.folder)));
    EXPECT_EQ(benchWindowTitle(QString::fromUtf8(c.folder), QString::fromUtf8(c.operatorName))
                  .toStdString(),
              expected.toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Titles, WindowTitle,
    ::testing::Values(
        TitleCase{"NoOperator", "/bench/one", "", "heatbench \u2014 <folder>"},
        TitleCase{"WithOperator", "/bench/one", "ivanov", "heatbench \u2014 <folder> \u2014 ivanov"},
        TitleCase{"CyrillicOperator", "C:/Bench", "\u041f\u0435\u0442\u0440\u043e\u0432\u0430",
                  "heatbench \u2014 <folder> \u2014 \u041f\u0435\u0442\u0440\u043e\u0432\u0430"}),
    [](const ::testing::TestParamInfo<TitleCase>& info) { return std::string(info.param.name); });

} // namespace
