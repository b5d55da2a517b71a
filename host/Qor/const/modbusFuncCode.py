"""Host constants (stand-in): ModbusFuncCode. Values are the host's choice."""


class ModbusFuncCode:
    READ_COILS = '01'
    READ_HOLDING_REGISTERS = '03'
    READ_INPUT_REGISTERS = '04'
    WRITE_SINGLE_COILS = '05'
    WRITE_SINGLE_REGISTERS = '06'
    WRITE_MULTI_COILS = '15'
    WRITE_MULTI_REGISTERS = '16'
