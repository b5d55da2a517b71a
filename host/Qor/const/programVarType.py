"""Host constants (stand-in): ProgramVarType. Values are the host's choice."""


class ProgramVarType:
    TYPE_TCP_IP = 'TCP/IP'
    TYPE_MODBUS_TCP = 'Modbus TCP'
    TYPE_MELSEC_PLC = 'Melsec PLC'
    TYPE_MQTT = 'MQTT'
    TYPE_BLE = 'BLE'
    TYPE_FASTECH_MOTOR = 'Fastech Motor'
    TYPE_STR = 'String'
    TYPE_INT = 'Int'
    TYPE_BOOL = 'Bool'
    TYPE_FLOAT = 'Float'
    TYPE_INT_ARRAY = 'Int Array'
    TYPE_FLOAT_ARRAY = 'Float Array'
    TYPE_STR_ARRAY = 'String Array'
    TYPE_BOOL_ARRAY = 'Bool Array'
