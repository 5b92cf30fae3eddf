// Specification numbers of the priority, favour and fair-share request
// records (model/PrioParms.h) and of the fair-share table's name on the
// wire.  Joined into the one table by record/Specification.h.
#pragma once

#define QW_PRIO_SPECIFICATIONS(ROW)                                           \
    /* The priority request: kind, value, steps and jobs. */                  \
    ROW(QW_PrioParmsType, 55001, "PrioParmsType")                             \
    ROW(QW_PrioParmsValue, 55002, "PrioParmsValue")                           \
    ROW(QW_PrioParmsStepList, 55003, "PrioParmsStepList")                     \
    ROW(QW_PrioParmsJobList, 55004, "PrioParmsJobList")                       \
    /* The favour requests. */                                                \
    ROW(QW_FavorjobParmsType, 55101, "FavorjobParmsType")                     \
    ROW(QW_FavorjobParmsStepList, 55102, "FavorjobParmsStepList")             \
    ROW(QW_FavorjobParmsJobList, 55103, "FavorjobParmsJobList")               \
    ROW(QW_FavoruserParmsType, 55201, "FavoruserParmsType")                   \
    ROW(QW_FavoruserParmsUserList, 55202, "FavoruserParmsUserList")           \
    /* The fair-share order: operation, save directory, saved file. */       \
    ROW(QW_FairShareParmsOperation, 55301, "FairShareParmsOperation")         \
    ROW(QW_FairShareParmsSaveDir, 55302, "FairShareParmsSaveDir")             \
    ROW(QW_FairShareParmsSavedFile, 55303, "FairShareParmsSavedFile")         \
    ROW(QW_FairShareParmsHasSaveDir, 55304, "FairShareParmsHasSaveDir")       \
    /* A fair-share table's name, before its body. */                         \
    ROW(QW_FairShareTableName, 108001, "table_name")
