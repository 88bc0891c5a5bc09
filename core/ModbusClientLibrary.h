#pragma once

// The Modbus RTU client from the program's library lib/heatbench/libheatbench-modbus.so (Qt
// SerialBus behind it), opened at the first call and kept. Null, with the loader's reason in
// `error`, when the library cannot be had.

#include "ModbusRtuClient.h"

std::unique_ptr<ModbusRtuClient> modbusClientFromLibrary(QString& error);
