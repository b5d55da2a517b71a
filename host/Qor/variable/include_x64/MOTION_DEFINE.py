"""General constants of the simulated motion library."""

# Direction argument of FAS_MoveVelocity.
DIR_NEGATIVE = 0
DIR_POSITIVE = 1

# Board ids the library serves.
MIN_BOARD_ID = 0
MAX_BOARD_ID = 254

# Board parameters (FAS_GetParameter / FAS_SetParameter): number -> default.
PARAM_ORIGIN_DIRECTION = 18  # direction of the origin search: 0 negative, 1 positive
PARAM_ORIGIN_OFFSET = 19     # position, in pulses, that the origin search ends at
PARAM_COUNT = 32
PARAM_DEFAULTS = {number: 0 for number in range(PARAM_COUNT)}
PARAM_DEFAULTS[PARAM_ORIGIN_OFFSET] = 1200
