/*
 * Pins down strict text conversion: a number or a UTF-8 string is accepted whole or not at all,
 * with no trimming and no partial result. Both number functions run over one table of inputs.
 */
#include "platform/core/StrictText.h"

#include <gtest/gtest.h>

TEST(StrictText, WholeNumbersAreASignAndDigitsOnly)
{
    struct Case {
        const char* text;
        std::optional<qint64> number;
        // Differs from number just where the value leaves 32 bits: 2147483648 is one past the
        // largest int32, so it gives a qint64 but no int32.
        std::optional<std::int32_t> int32;
    } cases[] = {
        {"5432", 5432, 5432},
        {"+5432", 5432, 5432},
        {"-7", -7, -7},
        {"007", 7, 7},
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {" 5432", std::nullopt, std::nullopt},
        {"5432 ", std::nullopt, std::nullopt},
        {"54a", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"2147483647", 2147483647, 2147483647},
        {"2147483648", 2147483648LL, std::nullopt},
        {"9223372036854775807", std::numeric_limits<qint64>::max(), std::nullopt},
        {"9223372036854775808", std::nullopt, std::nullopt},
        {"\xd9\xa3", std::nullopt, std::nullopt},  // a digit of another script
    };
    for (const Case& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(StrictText::wholeNumber(text), c.number) << c.text;
        EXPECT_EQ(StrictText::int32(text), c.int32) << c.text;
    }
}

TEST(StrictText, Utf8IsAllOrNothing)
{
    EXPECT_EQ(StrictText::utf8("caf\xc3\xa9"), QStringLiteral("caf\u00e9"));
    // Empty input is valid and gives an empty string, not a missing value; an empty optional would
    // not equal QString().
    EXPECT_EQ(StrictText::utf8(""), QString());
    EXPECT_FALSE(StrictText::utf8("ok \xff"));
    EXPECT_FALSE(StrictText::utf8("\xc3"));  // cut in the middle of a character
    EXPECT_EQ(StrictText::utf8OrEmpty("ok \xff"), QString());
}
