// Request records of the priority command (QwPrioParms, request 38), the
// favour commands (QwFavorjobParms, 42; QwFavoruserParms, 41) and the
// fair-share order (QwFairShareParms, 155), on the common base CmdParms.
// Each travels as one record by the specification numbers of its field
// table (record/spec/PrioSpecs.h), the base's fields first.
#pragma once

#include <cstdint>

#include "model/CmdParms.h"

constexpr QW_Type QW_PRIO_PARMS = static_cast<QW_Type>(160);
constexpr QW_Type QW_FAVORJOB_PARMS = static_cast<QW_Type>(161);
constexpr QW_Type QW_FAVORUSER_PARMS = static_cast<QW_Type>(162);
constexpr QW_Type QW_FAIRSHARE_PARMS = static_cast<QW_Type>(163);

// Kinds of a priority request: set the priority to the value, or add the
// (signed) value to it.
enum QwPrioType : int32_t { QW_PRIO_SET = 0, QW_PRIO_ADJUST = 1 };
// Kinds of a favour request.
enum QwFavorType : int32_t { QW_FAVOR = 0, QW_UNFAVOR = 1 };

class QwPrioParms : public FieldRecord<QwPrioParms, CmdParms> {
public:
    explicit QwPrioParms(CmdType type = 0);
    QW_Type sub_type() const override { return QW_PRIO_PARMS; }
    const char* type_name() const override { return "QwPrioParms"; }
    static const FieldTable<QwPrioParms>& fields();
    int encode(QwStream& stream) override;
    // Copies the null-terminated lists; 0 when the kind is 0 or 1, a set
    // value lies in 0..100 and a step or job is named, else -1.
    int setQwPrioParms(int32_t type, int32_t value, char** steps, char** jobs);

    int32_t prioType;
    int32_t prioValue;
    Vector<string> stepList;
    Vector<string> jobList;
};

class QwFavorjobParms : public FieldRecord<QwFavorjobParms, CmdParms> {
public:
    explicit QwFavorjobParms(CmdType type = 0);
    QW_Type sub_type() const override { return QW_FAVORJOB_PARMS; }
    const char* type_name() const override { return "QwFavorjobParms"; }
    static const FieldTable<QwFavorjobParms>& fields();
    int encode(QwStream& stream) override;
    // 0 when the kind is 0 or 1 and a step or job is named, else -1.
    int setQwFavorjobParms(int32_t type, char** steps, char** jobs);

    int32_t favorType;
    Vector<string> stepList;
    Vector<string> jobList;
};

class QwFavoruserParms : public FieldRecord<QwFavoruserParms, CmdParms> {
public:
    explicit QwFavoruserParms(CmdType type = 0);
    QW_Type sub_type() const override { return QW_FAVORUSER_PARMS; }
    const char* type_name() const override { return "QwFavoruserParms"; }
    static const FieldTable<QwFavoruserParms>& fields();
    int encode(QwStream& stream) override;
    // 0 when the kind is 0 or 1 and a user is named, else -1.
    int setQwFavoruserParms(int32_t type, char** users);

    int32_t favorType;
    Vector<string> userList;
};

// The fair-share order: operation 1 save (into savedFile, inside saveDir),
// 0 restore from savedFile, or reset when savedFile is empty.
class QwFairShareParms : public FieldRecord<QwFairShareParms, CmdParms> {
public:
    enum : int32_t { RESET_OR_RESTORE = 0, SAVE = 1 };
    explicit QwFairShareParms(CmdType type = 0);
    QW_Type sub_type() const override { return QW_FAIRSHARE_PARMS; }
    const char* type_name() const override { return "QwFairShareParms"; }
    static const FieldTable<QwFairShareParms>& fields();
    int encode(QwStream& stream) override;
    void printData() const;

    int32_t operation;
    // Whether a save directory was given, and which.
    int32_t hasSaveDir;
    string saveDir;
    string savedFile;
};
