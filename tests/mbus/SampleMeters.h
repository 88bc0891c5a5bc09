// Answers shaped like those of real meters, built from their data records. The decoder tests
// check them field by field; the benchmark corpus in bench/data is written from this list.
#pragma once

#include "FrameBuilder.h"

#include <string>
#include <vector>

namespace mbus::test {

struct SampleTelegram {
    std::string name;
    Bytes frame;
};

// Heat meter (medium 0x04): fabrication number, energy, volume, flow, flow and return
// temperature, difference, error flags, date and time, a storage record, a tariff record
// through a DIFE, idle fillers.
inline Bytes heatMeter() {
    Header h;
    h.id = 0x71234508;
    h.manufacturer = 0x4024;
    h.version = 0x0A;
    h.medium = 0x04;
    return longFrame(h, join({
                            {0x0C, 0x78, 0x08, 0x45, 0x23, 0x71}, // fabrication number
                            {0x04, 0x06, 0xE8, 0x03, 0x00, 0x00}, // 1000 kWh
                            {0x0C, 0x14, 0x27, 0x04, 0x85, 0x02}, // 28504.27 m3
                            {0x0B, 0x3B, 0x20, 0x01, 0x00},       // 120 l/h
                            {0x0A, 0x5A, 0x52, 0x06},             // 65.2 C
                            {0x0A, 0x5E, 0x37, 0x04},             // 43.7 C
                            {0x0B, 0x61, 0x50, 0x21, 0x00},       // 21.5 K
                            {0x02, 0xFD, 0x17, 0x00, 0x00},       // error flags 0
                            {0x04, 0x6D, 0x2A, 0x0E, 0xAF, 0x23}, // 15.03.2021 14:42
                            {0x44, 0x06, 0x10, 0x03, 0x00, 0x00}, // storage 1: 784 kWh
                            {0x84, 0x10, 0x06, 0x64, 0x00, 0x00, 0x00}, // tariff 1: 100 kWh
                            {0x2F, 0x2F},
                        }));
}

// Cold-water meter (medium 0x16): volume in litres as 8 BCD digits, a storage volume,
// on time, manufacturer data of a meter that is not an Apator.
inline Bytes waterMeter() {
    Header h;
    h.id = 0x00451234;
    h.manufacturer = 0x5068;
    h.version = 0x14;
    h.medium = 0x16;
    h.a = 0x05;
    return longFrame(h, join({
                            {0x0C, 0x13, 0x89, 0x67, 0x45, 0x00}, // 456.789 m3
                            {0x4C, 0x13, 0x00, 0x50, 0x40, 0x00}, // storage 405 m3
                            {0x02, 0x22, 0x10, 0x27},             // on time 10000 h
                            {0x0F, 0x01, 0x02, 0x03, 0x04},       // manufacturer data
                        }));
}

// Apator water meter: one volume record, then manufacturer data whose selector (character 12)
// 0x10 puts the count of litres into characters 13 to 16.
inline Bytes apatorMeter() {
    Header h;
    h.id = 0x20118844;
    h.manufacturer = 0x0601;
    h.version = 0x05;
    h.medium = 0x07;
    h.a = 0x11;
    return longFrame(h, join({
                            {0x04, 0x13, 0x39, 0x30, 0x00, 0x00}, // 12.345 m3
                            {0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                             0x10, 0x40, 0xE2, 0x01, 0x00, 0x00, 0x00}, // 123456 l
                        }));
}

// The benchmark corpus: varied answers, each a valid frame.
inline std::vector<SampleTelegram> sampleCorpus() {
    std::vector<SampleTelegram> c;
    c.push_back({"heat_meter", heatMeter()});
    c.push_back({"water_meter", waterMeter()});
    c.push_back({"apator_water", apatorMeter()});

    Header heat;
    heat.id = 0x44332211;
    heat.manufacturer = 0x2C2D;
    heat.medium = 0x04;
    c.push_back({"heat_real_values",
                 longFrame(heat, join({
                                     {0x05, 0x06, 0x00, 0x40, 0x9C, 0x45}, // 5000.0 kWh (real)
                                     {0x05, 0x13, 0x00, 0x00, 0x48, 0x41}, // 12.5 m3
                                     {0x05, 0x3B, 0x00, 0x00, 0xF0, 0x42}, // 120 l/h
                                     {0x05, 0x5B, 0x9A, 0x99, 0x82, 0x42}, // 65.3 C
                                     {0x05, 0x5F, 0x66, 0x66, 0x2E, 0x42}, // 43.6 C
                                     {0x05, 0x63, 0x9A, 0x99, 0xA9, 0x41}, // 21.2 K
                                 }))});
    c.push_back({"heat_mwh_extension",
                 longFrame(heat, join({
                                     {0x04, 0xFB, 0x00, 0x0C, 0x00, 0x00, 0x00}, // 1.2 MWh
                                     {0x04, 0x07, 0x7B, 0x00, 0x00, 0x00},       // 1230 kWh
                                     {0x02, 0x2B, 0xC4, 0x09},                   // 2500 W
                                     {0x02, 0x5B, 0x41, 0x00},
                                     {0x02, 0x5F, 0x2C, 0x00},
                                     {0x02, 0x63, 0x15, 0x00},
                                 }))});
    c.push_back({"heat_dife_vife_chain",
                 longFrame(heat, join({
                                     {0x84, 0x80, 0x10, 0x86, 0x3B, 0x10, 0x27, 0x00, 0x00},
                                     {0x8C, 0x10, 0x93, 0x3C, 0x11, 0x22, 0x33, 0x00},
                                     {0x0C, 0x06, 0x56, 0x34, 0x12, 0x00},
                                     {0x0A, 0x59, 0x12, 0x65},
                                     {0x0A, 0x5D, 0x34, 0x43},
                                 }))});
    c.push_back({"heat_fillers",
                 longFrame(heat, join({
                                     {0x2F, 0x2F, 0x2F},
                                     {0x04, 0x06, 0x00, 0x10, 0x00, 0x00},
                                     {0x2F},
                                     {0x02, 0x3B, 0x64, 0x00},
                                     {0x2F, 0x2F, 0x2F, 0x2F, 0x2F, 0x2F},
                                 }))});
    c.push_back({"heat_fd_records",
                 longFrame(heat, join({
                                     {0x04, 0x06, 0x21, 0x43, 0x00, 0x00},
                                     {0x01, 0xFD, 0x0C, 0x03},       // model version
                                     {0x02, 0xFD, 0x17, 0x18, 0x00}, // error flags 24
                                     {0x01, 0xFD, 0x1A, 0x01},
                                     {0x04, 0x6D, 0x00, 0x08, 0xA1, 0x21},
                                 }))});
    c.push_back({"heat_variable_length",
                 longFrame(heat, join({
                                     {0x0D, 0xFD, 0x0E, 0x05, '1', '.', '0', '.', '7'},
                                     {0x0D, 0x78, 0xC4, 0x78, 0x56, 0x34, 0x12},
                                     {0x04, 0x06, 0xA0, 0x86, 0x01, 0x00},
                                     {0x02, 0x5B, 0x46, 0x00},
                                 }))});
    c.push_back({"heat_plain_text_unit",
                 longFrame(heat, join({
                                     {0x04, 0x06, 0x01, 0x01, 0x00, 0x00},
                                     {0x02, 0x7C, 0x03, 'h', '/', 'L', 0x0A, 0x00},
                                     {0x02, 0xFC, 0x03, 'r', 'a', 'b', 0x74, 0x0F, 0x00},
                                     {0x02, 0x5B, 0x46, 0x00},
                                 }))});
    Header heatInlet = heat;
    heatInlet.medium = 0x0C;
    heatInlet.status = 0x04;
    c.push_back({"heat_inlet_status",
                 longFrame(heatInlet, join({
                                          {0x04, 0x05, 0x10, 0x27, 0x00, 0x00},
                                          {0x04, 0x14, 0x50, 0xC3, 0x00, 0x00},
                                          {0x04, 0x2B, 0xE8, 0x03, 0x00, 0x00},
                                          {0x04, 0x3B, 0x30, 0x00, 0x00, 0x00},
                                          {0x02, 0x5A, 0x8C, 0x02},
                                          {0x02, 0x5E, 0xB2, 0x01},
                                          {0x02, 0x61, 0x5A, 0x0A},
                                          {0x04, 0x22, 0x11, 0x22, 0x00, 0x00},
                                          {0x04, 0x6D, 0x1E, 0x0C, 0xAF, 0x23},
                                      }))});
    Header cooling = heat;
    cooling.medium = 0x0A;
    c.push_back({"cooling_meter",
                 longFrame(cooling, join({
                                        {0x0C, 0x06, 0x00, 0x25, 0x00, 0x00},
                                        {0x0C, 0x13, 0x00, 0x00, 0x01, 0x00},
                                        {0x0B, 0x3B, 0x00, 0x15, 0x00},
                                        {0x0A, 0x5A, 0x80, 0x00},
                                        {0x0A, 0x5E, 0x40, 0x01},
                                        {0x0A, 0x62, 0x60, 0x00},
                                    }))});
    Header warm;
    warm.id = 0x10203040;
    warm.manufacturer = 0x4CAE;
    warm.medium = 0x06;
    c.push_back({"warm_water",
                 longFrame(warm, join({
                                     {0x04, 0x13, 0x10, 0x27, 0x00, 0x00},
                                     {0x44, 0x13, 0x00, 0x20, 0x00, 0x00},
                                     {0x42, 0x6C, 0xA1, 0x21},
                                     {0x02, 0x59, 0x10, 0x0E},
                                 }))});
    Header water = warm;
    water.medium = 0x07;
    c.push_back({"water_bcd12",
                 longFrame(water, join({
                                      {0x0E, 0x13, 0x21, 0x43, 0x65, 0x87, 0x09, 0x00},
                                      {0x0C, 0x78, 0x40, 0x30, 0x20, 0x10},
                                      {0x02, 0x74, 0x3C, 0x00},
                                  }))});
    c.push_back({"water_overflow_flag",
                 longFrame(water, join({
                                      {0x0C, 0x16, 0x99, 0x99, 0x99, 0x99},
                                  }))});
    Header gas;
    gas.medium = 0x03;
    gas.manufacturer = 0x1234;
    c.push_back({"gas_meter",
                 longFrame(gas, join({
                                    {0x0C, 0x14, 0x61, 0x37, 0x01, 0x00},
                                    {0x04, 0x6D, 0x05, 0x11, 0xC1, 0x24},
                                    {0x01, 0xFD, 0x0B, 0x07},
                                }))});
    Header electricity;
    electricity.medium = 0x02;
    c.push_back({"electricity_meter",
                 longFrame(electricity, join({
                                            {0x04, 0x03, 0x40, 0x42, 0x0F, 0x00},
                                            {0x84, 0x10, 0x03, 0x20, 0xA1, 0x07, 0x00},
                                            {0x84, 0x20, 0x03, 0x20, 0xA1, 0x07, 0x00},
                                            {0x04, 0x2A, 0x64, 0x00, 0x00, 0x00},
                                        }))});
    Header hca;
    hca.medium = 0x08;
    c.push_back({"heat_cost_allocator",
                 longFrame(hca, join({
                                    {0x0B, 0x6E, 0x54, 0x02, 0x00},
                                    {0x42, 0x6C, 0xDF, 0x2C},
                                    {0x4B, 0x6E, 0x20, 0x01, 0x00},
                                    {0x02, 0x5A, 0xD2, 0x00},
                                }))});
    Header apator = heat;
    apator.manufacturer = 0x0601;
    apator.medium = 0x07;
    Bytes apatorLong = {0x1F};
    for (int i = 2; i <= 33; ++i) {
        apatorLong.push_back(0x00);
    }
    apatorLong[11] = 0x81;     // selector, character 12
    apatorLong[23] = 0x10;     // characters 24 to 27: 10000 litres
    apatorLong[24] = 0x27;
    c.push_back({"apator_selector_81",
                 longFrame(apator, join({{0x04, 0x13, 0x00, 0x10, 0x00, 0x00}, apatorLong}))});
    c.push_back({"ci_7a_short_header",
                 longFrame(0x08, 0x07, 0x7A,
                           join({{0x33, 0x00, 0x00, 0x00},
                                 {0x04, 0x13, 0x10, 0x00, 0x00, 0x00},
                                 {0x0C, 0x78, 0x11, 0x22, 0x33, 0x44},
                                 {0x02, 0x5B, 0x14, 0x00}}))});
    c.push_back({"ci_78_no_header",
                 longFrame(0x08, 0x09, 0x78,
                           join({{0x04, 0x06, 0x10, 0x00, 0x00, 0x00},
                                 {0x0C, 0x78, 0x55, 0x66, 0x77, 0x88},
                                 {0x0A, 0x5B, 0x45, 0x00},
                                 {0x0A, 0x5F, 0x30, 0x00},
                                 {0x2F, 0x2F}}))});
    Bytes many;
    for (int i = 0; i < 20; ++i) {
        const Bytes r = {0x02, static_cast<std::uint8_t>(i % 2 ? 0x5B : 0x3B),
                         static_cast<std::uint8_t>(10 + i), 0x00};
        many.insert(many.end(), r.begin(), r.end());
    }
    c.push_back({"twenty_records", longFrame(heat, many)});
    return c;
}

} // namespace mbus::test
