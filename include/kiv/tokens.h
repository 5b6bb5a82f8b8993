// SPDX-License-Identifier: Apache-2.0
/* The token numbers of the host's grammar: each word that a handler tests has one
 * name here, used by the grammar's rows, the handlers' token tables and the tests'
 * context builders alike. Grouped by the command family that reads them; a number
 * that two families share has one name that says what both use it for.
 *
 * Ids 200 to 206 are the host's own: 200 to 205 only fill positions that a handler
 * reads by place, and every handler passes them over; 206 never leaves the host. */
#ifndef KIV_TOKENS_H
#define KIV_TOKENS_H

#ifdef __cplusplus
extern "C" {
#endif

enum kiv_token_id {
    /* debug kiv <category> */
    KIV_TOK_DEBUG_SYSCALL = 1,
    KIV_TOK_DEBUG_ALL = 2,
    KIV_TOK_DEBUG_BASKET = 3,
    KIV_TOK_DEBUG_REGISTRY = 4,
    KIV_TOK_DEBUG_SYNC = 5,
    KIV_TOK_DEBUG_PROCFS = 6,
    KIV_TOK_DEBUG_BUFFER_LEAK = 39,
    KIV_TOK_DEBUG_INIT = 45,
    KIV_TOK_DEBUG_SEND = 46,
    KIV_TOK_DEBUG_RECV = 47,
    KIV_TOK_DEBUG_ERROR = 48,
    KIV_TOK_DEBUG_BUFFER_LIMIT = 80,
    KIV_TOK_DEBUG_BUFFER_POLICY = 81,

    /* show ... state current|history, basket content|stats */
    KIV_TOK_STATE_CURRENT = 8,
    KIV_TOK_STATE_HISTORY = 9,
    KIV_TOK_BASKET_CONTENT = 20,
    KIV_TOK_BASKET_STATS = 21,

    /* The node keywords, and a node typed by name */
    KIV_TOK_SUP = 22,
    KIV_TOK_LC = 23,
    KIV_TOK_NODE_NAME = 49,

    /* A SAP number: the SAP report, watermarks, buffer listing, drop, queue limit */
    KIV_TOK_SAP = 41,

    /* show ... sap <n> <item>: the items of the SAP report */
    KIV_TOK_SAP_UUID = 10,
    KIV_TOK_SAP_PID = 11,
    KIV_TOK_SAP_DESCRIPTION = 12,
    KIV_TOK_SAP_REBIND_COUNT = 13,
    KIV_TOK_SAP_KIND = 14,
    KIV_TOK_SAP_COUNTERS = 15,
    KIV_TOK_SAP_RECV_Q = 16,
    KIV_TOK_SAP_LOG_Q = 17,
    KIV_TOK_SAP_PERS_Q = 18,
    KIV_TOK_SAP_NPER_Q = 19,
    KIV_TOK_SAP_RAW = 33,
    KIV_TOK_SAP_QUEUES = 102,

    /* show ... opcodes all|local|remote */
    KIV_TOK_OPCODES_ALL = 34,
    KIV_TOK_OPCODES_LOCAL = 35,
    KIV_TOK_OPCODES_REMOTE = 36,

    /* show ... buffers details */
    KIV_TOK_BUFFERS_NODE = 40,
    KIV_TOK_BUFFERS_APP = 42,
    KIV_TOK_BUFFERS_DETAIL = 43,
    KIV_TOK_BUFFERS_OWNER = 44,
    KIV_TOK_BUFFERS_ALL = 103,

    /* show ... application <n> */
    KIV_TOK_APP_NUMBER = 61,

    /* show ... buffers dump */
    KIV_TOK_DUMP_OFFSET = 70,
    KIV_TOK_DUMP_LENGTH = 71,

    /* kiv buffer drop */
    KIV_TOK_DROP_CLASS_1 = 82,
    KIV_TOK_DROP_CLASS_2 = 83,
    KIV_TOK_DROP_CLASS_3 = 84,
    KIV_TOK_DROP_CLASS_4 = 85,
    KIV_TOK_DROP_SECOND = 86,
    KIV_TOK_DROP_FIRST = 87,

    /* kiv filter file|transaction, show ... filters */
    KIV_TOK_FILTER_FILE = 90,
    KIV_TOK_FILTER_RELAY = 91,
    KIV_TOK_TRX_OPCODE = 92,
    KIV_TOK_FILTERS_SHOW = 93,
    KIV_TOK_FILTER_MEMORY = 94,
    /* The filter tool's last option, and "print the script" of the fault commands */
    KIV_TOK_VERBOSE = 95,

    /* kiv fault send-failure|qlimit */
    KIV_TOK_FAULT_REMOTE_POST = 104,
    KIV_TOK_FAULT_EBUSY = 105,
    KIV_TOK_FAULT_EPIPE = 106,
    KIV_TOK_FAULT_ENOMEM = 107,
    KIV_TOK_FAULT_EVERY = 108,
    KIV_TOK_FAULT_SOURCE_SAP = 109,
    KIV_TOK_FAULT_DEST_SAP = 110,
    KIV_TOK_FAULT_OPCODE = 111,
    KIV_TOK_FAULT_KERNEL_VARIABLE = 112,
    KIV_TOK_FAULT_QLIMIT = 113,

    /* kping server ... */
    KIV_TOK_KPS_BIND = 114,
    KIV_TOK_KPS_SAPS = 115,
    KIV_TOK_KPS_ADDRESS = 116,
    KIV_TOK_KPS_FAST = 117,
    KIV_TOK_KPS_PERSISTENT = 118,
    KIV_TOK_KPS_BIND_FLAG = 119,
    KIV_TOK_KPS_UNBIND = 120,
    KIV_TOK_KPS_OPTION = 121,
    KIV_TOK_KPS_OPTION_VALUE = 122,
    KIV_TOK_KPS_BIT_PROMISCUOUS = 123,
    KIV_TOK_KPS_BIT_PERSISTENT = 124,
    KIV_TOK_KPS_BIT_0X10 = 125,
    KIV_TOK_KPS_BIT_FAST = 126,
    KIV_TOK_KPS_BIT_0X2000 = 127,
    KIV_TOK_KPS_BIT_0X4000 = 128,
    KIV_TOK_KPS_BIT_0X8000 = 129,
    KIV_TOK_KPS_GSYNC = 130,
    KIV_TOK_KPS_SHOW = 131,

    /* kping ... */
    KIV_TOK_KPING_BROADCAST = 132,
    KIV_TOK_KPING_SUP = 133,
    KIV_TOK_KPING_LC = 134,
    KIV_TOK_KPING_NODE_NAME = 135,
    KIV_TOK_KPING_ADDRESS = 136,
    KIV_TOK_KPING_BURST = 137,
    KIV_TOK_KPING_SIZE = 138,
    KIV_TOK_KPING_SOURCE = 139,
    KIV_TOK_KPING_SLEEP = 140,
    KIV_TOK_KPING_PRIORITY = 141,
    KIV_TOK_KPING_COUNT = 142,
    KIV_TOK_KPING_INTERVAL = 143,
    KIV_TOK_KPING_MESSAGE = 144,
    KIV_TOK_KPING_MATCH = 145,
    KIV_TOK_KPING_OPCODE = 146,
    KIV_TOK_KPING_QOS = 147,
    KIV_TOK_KPING_OPTIONS = 148,
    KIV_TOK_KPING_FILE = 149,
    KIV_TOK_KPING_UNICAST = 150,
    KIV_TOK_KPING_DEBUG = 151,
    KIV_TOK_KPING_FLOOD = 152,

    /* kiv collect ... */
    KIV_TOK_COLLECT_THRESHOLD_SYS = 153,
    KIV_TOK_COLLECT_THRESHOLD_SAP = 154,
    KIV_TOK_COLLECT_INTERVAL = 156,
    KIV_TOK_COLLECT_TOP_SAP_COUNT = 157,
    KIV_TOK_COLLECT_ENABLE = 158,
    KIV_TOK_COLLECT_DISABLE = 159,
    KIV_TOK_COLLECT_DEFAULT = 160,

    /* kiv watermark ... */
    KIV_TOK_WM_ENABLE = 162,
    KIV_TOK_WM_DISABLE = 163,
    KIV_TOK_WM_INTERVAL = 164,
    KIV_TOK_WM_THRESHOLD = 165,
    KIV_TOK_WM_MAX_PEAKS = 166,
    KIV_TOK_WM_DEFAULT = 167,
    /* "kiv collect show" and "show ... watermark parameters": show the settings
     * (collect: only the settings typed after it are written) */
    KIV_TOK_SETTINGS_SHOW = 168,

    /* kiv timer ... */
    KIV_TOK_TIMER_FLAG = 169,
    KIV_TOK_TIMER_TIMEOUT = 170,
    KIV_TOK_TIMER_MAX_TIMER = 171,
    KIV_TOK_TIMER_SHOW = 172,

    /* The host's own ids */
    KIV_TOK_HOST_ANY_NODE = 200,       /* "sap" with no node keyword before it */
    KIV_TOK_HOST_PID = 201,            /* process id of system-call tracing */
    KIV_TOK_HOST_KPING_NODE = 202,     /* node number after "kping sup|lc" */
    KIV_TOK_HOST_LEAK_FIRST = 203,     /* first number of "kiv buffer leak-age" */
    KIV_TOK_HOST_LEAK_SECOND = 204,    /* second number of "kiv buffer leak-age" */
    KIV_TOK_HOST_LOW_WM = 205,         /* the low watermark */
    KIV_TOK_HOST_TERMINAL_LENGTH = 206 /* "terminal length N": read by kivsh itself */
};

#ifdef __cplusplus
}
#endif

#endif
