#pragma once

// Columns of the meter table, by index; the header texts are MeterTable::headerTexts().
// Each pass has a value column followed by its pulse and temperature-difference columns.
namespace MeterColumn {
inline constexpr int Serial = 0;
inline constexpr int Address = 1;
inline constexpr int Type = 2;
inline constexpr int FirstValue = 3;
inline constexpr int SecondValue = 6;
inline constexpr int SecondPulses = 7;
inline constexpr int ThirdValue = 9;
inline constexpr int FinalValue = 12;
inline constexpr int FinalPulses = 13;
inline constexpr int FinalTemp = 14;
inline constexpr int PulsesFinalThird = 15;
inline constexpr int Date = 16;
inline constexpr int Time = 17;
inline constexpr int NoTest = 18;
} // namespace MeterColumn
