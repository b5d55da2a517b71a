"""A recording system function manager for the engine tests: records every
operation call.

The catalogue is empty unless names are given; each of the 30 operations
that program nodes reach records (name, args) in `calls` and answers from
`results` (a value, or a callable given the call's arguments).
"""

OPERATIONS = (
    "runKELTCommunicator", "connectToFR", "readFRData", "stopFRMotion",
    "initDHGripperVar", "holdDHGripper", "releaseDHGripper",
    "initJodellGripper", "holdJodellGripper", "releaseJodellGripper",
    "getOXAOrder", "setOXAOrderMakeDone", "runOXACommunication", "getKELTCollsion",
    "getDelonghiStateCode", "brewDelonghiEspresso", "brewDelonghiAmericano",
    "isDelonghiIdle", "wakeupDeloghi", "sendFRModbusCmd", "sendPrintData",
    "sendPrintStart", "getPrintState", "order_UI_SendData",
    "fastech_ServoOn", "fastech_ServoOff", "fastech_MoveVelocity",
    "fastech_MoveStop", "fastech_MoveOrigin", "fastech_GetIOInput",
)

DEFAULT_RESULTS = {"getOXAOrder": (-1, -1, [-1])}


class CatalogueEntry:
    def __init__(self, name):
        self._name = name

    def getFuncName(self):
        return self._name


class RecordingDeviceCaller:
    def __init__(self, catalogue=(), results=None):
        self.catalogue = [CatalogueEntry(name) for name in catalogue]
        self.results = {**DEFAULT_RESULTS, **(results or {})}
        self.calls = []

    def getSysFuncList(self):
        return self.catalogue

    def names(self):
        return [name for name, _ in self.calls]


def _operation(name):
    def operation(self, *args):
        self.calls.append((name, args))
        result = self.results.get(name)
        return result(*args) if callable(result) else result

    operation.__name__ = name
    return operation


for _name in OPERATIONS:
    setattr(RecordingDeviceCaller, _name, _operation(_name))
