#pragma once
// The engines a sqllogictest script runs on.
//
// A back end opens a fresh, empty database for each script, runs one statement or one query at a time
// and reports what the engine answered: the rows of a query as typed values (NULL is a kind of its own,
// never the empty string), or an engine error with its code and text. Every call carries a deadline; a
// call still running at the deadline is stopped and answers the error kTimeoutCode. A back end answers
// to one engine name, the name that "skipif" and "onlyif" lines use.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kr::slt {

using Clock = std::chrono::steady_clock;

enum class ValueKind { Null, Integer, Real, Text, Boolean };

// One value of a result row. Text is UTF-8; a BLOB comes as the text of its bytes.
struct Value {
    ValueKind Kind = ValueKind::Null;
    int64_t Integer = 0;  // Integer, and Boolean as 1 or 0
    double Real = 0;
    std::string Text;

    static Value Null() { return {}; }
    static Value Int(int64_t v) { return {ValueKind::Integer, v, 0, {}}; }
    static Value Float(double v) { return {ValueKind::Real, 0, v, {}}; }
    static Value Str(std::string v) { return {ValueKind::Text, 0, 0, std::move(v)}; }
    static Value Bool(bool v) { return {ValueKind::Boolean, v ? 1 : 0, 0, {}}; }
};

using Row = std::vector<Value>;

// The code a back end reports when a call ran past its deadline.
inline constexpr int kTimeoutCode = -1;

// What one statement or query gave. Ok false: ErrorCode and ErrorText say why.
struct Outcome {
    bool Ok = true;
    int ErrorCode = 0;
    std::string ErrorText;
    size_t ColumnCount = 0;  // queries only
    std::vector<Row> Rows;   // queries only

    static Outcome Failure(int code, std::string text) { return {false, code, std::move(text), 0, {}}; }
};

class Backend {
public:
    virtual ~Backend() = default;
    // The engine name that "skipif" and "onlyif" compare with ("sqlite", "korvid").
    virtual std::string_view Name() const = 0;
    // Drops the database in use, if any, and opens a fresh, empty one.
    virtual void OpenFresh() = 0;
    // Runs one statement; the rows of a query are read and dropped.
    virtual Outcome Execute(const std::string& sql, Clock::time_point deadline) = 0;
    // Runs one query and answers its rows.
    virtual Outcome Query(const std::string& sql, Clock::time_point deadline) = 0;
};

// Raised by MakeBackend and by a back end that cannot open its database.
class BackendError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The back end of an engine name: "sqlite"; "korvid" raises BackendError until the engine's SQL layer
// is there, as does any other name.
std::unique_ptr<Backend> MakeBackend(std::string_view engine);

}  // namespace kr::slt
