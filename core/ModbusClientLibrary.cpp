#include "ModbusClientLibrary.h"

#include "KeptLibrary.h"

std::unique_ptr<ModbusRtuClient> modbusClientFromLibrary(QString& error) {
    const auto make = programFunction<MakeModbusRtuClient>(QStringLiteral("libheatbench-modbus.so"),
                                                           "heatbench_make_modbus_client", error);
    return make ? std::unique_ptr<ModbusRtuClient>(make()) : nullptr;
}
