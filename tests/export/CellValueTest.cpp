#include "CellValue.h"
#include "NumericCases.h"

#include <gtest/gtest.h>

TEST(CellValue, NumberOrText) {
    for (const NumericCase& c : NumericCases()) {
        SCOPED_TRACE(std::string("'") + c.text + "' with '" + char(c.separator.unicode()) + "'");
        EXPECT_EQ(CellNumber(QString::fromUtf8(c.text), c.separator), c.number);
    }
}
