#include "platform/format.h"

#include <algorithm>
#include <span>

#include "platform/exceptions.h"
#include "platform/format_internal.h"
#include "platform/variant.h"

namespace kr::os {

using namespace format_detail;

namespace {

// Widths and precisions above this are taken for a broken format (they would ask for huge texts).
constexpr int kMaxFormatNumber = 0xFFFF;

FormatSettings& DefaultStorage() {
    static FormatSettings settings;
    return settings;
}

[[noreturn]] void RaiseFormatError(std::u16string_view format) {
    std::u16string text = u"Format '";
    text += format;
    text += u"' invalid or incompatible with argument";
    throw EConvertError(std::move(text));
}

[[noreturn]] void RaiseArgumentMissing(std::u16string_view format) {
    std::u16string text = u"No argument for format '";
    text += format;
    text += u"'";
    throw EConvertError(std::move(text));
}

using Kind = FormatArg::Kind;

bool IsInteger(Kind kind) noexcept {
    return kind == Kind::Int32 || kind == Kind::UInt32 || kind == Kind::Int64 || kind == Kind::UInt64;
}

bool IsUnsigned(Kind kind) noexcept { return kind == Kind::UInt32 || kind == Kind::UInt64; }

// The argument a value of a custom kind stands for under the specifier `type`, through its handler's
// conversions: for d, u and x its whole number when it has no fraction; for the floating-point types
// its currency amount when that is exact (so that decimal digits round as written), else its double.
// A value that has no such form gives a Boolean, which no specifier takes.
FormatArg ArgOfCustom(const Variant& v, char16_t type) {
    const CustomVariantType& handler = *v.CustomType();
    const void* payload = v.CustomRef(handler);
    if (type == u'D' || type == u'U' || type == u'X') {
        VarWholeNumber whole;
        if (!handler.ToInteger(payload, whole) || (whole.Negative && whole.Magnitude > uint64_t{1} << 63))
            return FormatArg(false);
        const int64_t negative = static_cast<int64_t>(0 - whole.Magnitude);
        const Variant number = whole.Negative ? Variant(negative) : Variant(whole.Magnitude);
        if (Variant::Compare(v, number) != 0) return FormatArg(false);  // a fraction was rounded away
        return whole.Negative ? FormatArg(negative) : FormatArg(whole.Magnitude);
    }
    Currency amount;
    if (handler.ToCurrency(payload, amount) && Variant::Compare(v, Variant(amount)) == 0)
        return FormatArg(amount);
    return FormatArg(handler.ToDouble(payload));
}

// The argument a scalar variant stands for under the specifier `type`; other kinds give a Boolean,
// which no specifier takes.
FormatArg ArgOfVariant(const Variant& v, char16_t type) {
    if (v.IsCustom()) return ArgOfCustom(v, type);
    switch (v.Type()) {
        case varShortInt:
        case varSmallint:
        case varInteger:
            return FormatArg(static_cast<int>(v.AsInt64()));
        case varByte:
        case varWord:
        case varLongWord:
            return FormatArg(static_cast<unsigned>(v.AsUInt64()));
        case varInt64:
            return FormatArg(v.AsInt64());
        case varUInt64:
            return FormatArg(v.AsUInt64());
        case varSingle:
        case varDouble:
        case varDate:
            return FormatArg(v.AsDouble());
        case varCurrency:
            return FormatArg(v.AsCurrency());
        case varUString:
        case varOleStr:
            return FormatArg(std::u16string_view(v.StringRef()));
        default:
            return FormatArg(false);
    }
}

// The argument with a variant replaced by what it stands for under the specifier `type` (upper case);
// "S" takes any scalar variant as its text, converted into `scratch`.
FormatArg Resolve(const FormatArg& arg, char16_t type, std::u16string& scratch,
                  const FormatSettings& settings) {
    if (arg.kind() != Kind::Variant) return arg;
    const Variant& v = arg.AsVariant();
    if (type == u'S' && !v.IsArray() && v.Type() != varUString && v.Type() != varOleStr) {
        scratch = v.AsString(settings);
        return FormatArg(std::u16string_view(scratch));
    }
    return ArgOfVariant(v, type);
}

// Digits of a numeric argument, or false when it is not numeric.
bool NumericDigits(const FormatArg& a, Digits& digits) {
    switch (a.kind()) {
        case Kind::Int32:
        case Kind::Int64:
            digits = DigitsOfSigned(a.AsSigned(), 0);
            return true;
        case Kind::UInt32:
        case Kind::UInt64:
            digits = DigitsOfInteger(a.AsUnsigned(), false, 0);
            return true;
        case Kind::Double:
            digits = DigitsOf(a.AsDouble());
            return true;
        case Kind::Currency:
            digits = DigitsOfSigned(a.AsSigned(), 4);
            return true;
        default:
            return false;
    }
}

struct Spec {
    bool left = false;
    int width = -1;
    int precision = -1;
    char16_t type = 0;
};

class Formatter {
  public:
    Formatter(std::u16string& out, const FormatSettings& settings, std::u16string_view format,
              std::span<const FormatArg> args)
        : out_(out), settings_(settings), format_(format), args_(args) {}

    void Run() {
        out_.reserve(out_.size() + format_.size() + 8 * args_.size());
        size_t i = 0;
        while (i < format_.size()) {
            const size_t percent = format_.find(u'%', i);
            if (percent == std::u16string_view::npos) {
                out_.append(format_.substr(i));
                return;
            }
            out_.append(format_.substr(i, percent - i));
            i = percent + 1;
            if (i < format_.size() && format_[i] == u'%') {
                out_ += u'%';
                ++i;
                continue;
            }
            i = ParseAndAppend(i);
        }
    }

  private:
    const FormatArg& NextArg() {
        if (next_ >= args_.size()) RaiseArgumentMissing(format_);
        return args_[next_++];
    }

    int NextIntArg() {
        const FormatArg a = Resolve(NextArg(), u'D', scratch_, settings_);
        if (!IsInteger(a.kind())) RaiseFormatError(format_);
        const bool fits = IsUnsigned(a.kind())
                              ? a.AsUnsigned() <= kMaxFormatNumber
                              : a.AsSigned() >= -kMaxFormatNumber && a.AsSigned() <= kMaxFormatNumber;
        if (!fits) RaiseFormatError(format_);
        return static_cast<int>(a.AsSigned());
    }

    // A number or "*" at `i`; false when there is neither.
    bool ReadNumber(size_t& i, int& value) {
        if (i < format_.size() && format_[i] == u'*') {
            ++i;
            value = NextIntArg();
            return true;
        }
        if (i >= format_.size() || !IsDigit(format_[i])) return false;
        value = 0;
        while (i < format_.size() && IsDigit(format_[i])) {
            value = value * 10 + (format_[i++] - u'0');
            if (value > kMaxFormatNumber) RaiseFormatError(format_);
        }
        return true;
    }

    size_t ParseAndAppend(size_t i) {
        Spec spec;
        int number = 0;
        bool have = ReadNumber(i, number);
        if (have && i < format_.size() && format_[i] == u':') {
            if (number < 0) RaiseFormatError(format_);
            next_ = static_cast<size_t>(number);
            ++i;
            have = false;
        }
        if (!have) {
            if (i < format_.size() && format_[i] == u'-') {
                spec.left = true;
                ++i;
            }
            have = ReadNumber(i, number);
        }
        if (have) {
            if (number < 0) spec.left = true;
            spec.width = number < 0 ? -number : number;
        }
        if (i < format_.size() && format_[i] == u'.') {
            ++i;
            int precision = 0;
            ReadNumber(i, precision);
            spec.precision = precision < 0 ? -1 : precision;
        }
        if (i >= format_.size()) RaiseFormatError(format_);
        spec.type = ToUpperAscii(format_[i++]);
        const size_t start = out_.size();
        AppendValue(spec, Resolve(NextArg(), spec.type, scratch_, settings_));
        const size_t length = out_.size() - start;
        if (spec.width > 0 && static_cast<size_t>(spec.width) > length) {
            const size_t pad = static_cast<size_t>(spec.width) - length;
            if (spec.left)
                out_.append(pad, u' ');
            else
                out_.insert(start, pad, u' ');
        }
        return i;
    }

    void AppendValue(const Spec& spec, const FormatArg& a) {
        Digits digits;
        switch (spec.type) {
            case u'D':
            case u'U':
            case u'X':
                AppendInteger(spec, a);
                return;
            case u'S':
                AppendText(spec, a);
                return;
            case u'P':
                if (a.kind() != Kind::Pointer) RaiseFormatError(format_);
                AppendUnsigned(out_, reinterpret_cast<uintptr_t>(a.AsPointer()), 16, 16);
                return;
            case u'E':
            case u'F':
            case u'G':
            case u'N':
            case u'M':
                if (!NumericDigits(a, digits)) RaiseFormatError(format_);
                AppendFloatSpec(spec, digits);
                return;
            default:
                RaiseFormatError(format_);
        }
    }

    void AppendInteger(const Spec& spec, const FormatArg& a) {
        const Kind kind = a.kind();
        if (!IsInteger(kind)) RaiseFormatError(format_);
        uint64_t bits = a.AsUnsigned();
        if (kind == Kind::Int32 || kind == Kind::UInt32) bits &= 0xFFFFFFFFu;
        const int min_digits = std::max(spec.precision, 1);
        if (spec.type == u'X') {
            AppendUnsigned(out_, bits, min_digits, 16);
        } else if (spec.type == u'U' || IsUnsigned(kind) || a.AsSigned() >= 0) {
            AppendUnsigned(out_, bits, min_digits);
        } else {
            out_ += u'-';
            AppendUnsigned(out_, 0 - static_cast<uint64_t>(a.AsSigned()), min_digits);
        }
    }

    void AppendText(const Spec& spec, const FormatArg& a) {
        if (a.kind() != Kind::Text && a.kind() != Kind::Char) RaiseFormatError(format_);
        std::u16string_view text = a.AsText();
        if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < text.size()) {
            size_t keep = static_cast<size_t>(spec.precision);
            if (keep > 0 && text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) --keep;  // whole pairs only
            text = text.substr(0, keep);
        }
        out_.append(text);
    }

    void AppendFloatSpec(const Spec& spec, const Digits& digits) {
        switch (spec.type) {
            case u'E':
                AppendFloat(out_, digits, ffExponent, spec.precision < 0 ? 15 : spec.precision, 3, settings_);
                break;
            case u'F':
                AppendFloat(out_, digits, ffFixed, 18, spec.precision < 0 ? 2 : spec.precision, settings_);
                break;
            case u'G':
                AppendFloat(out_, digits, ffGeneral, spec.precision < 0 ? 15 : spec.precision, 0, settings_);
                break;
            case u'N':
                AppendFloat(out_, digits, ffNumber, 18, spec.precision < 0 ? 2 : spec.precision, settings_);
                break;
            default:
                AppendFloat(out_, digits, ffCurrency, 18,
                            spec.precision < 0 ? settings_.CurrencyDecimals : spec.precision, settings_);
                break;
        }
    }

    std::u16string& out_;
    const FormatSettings& settings_;
    std::u16string_view format_;
    std::span<const FormatArg> args_;
    size_t next_ = 0;
    std::u16string scratch_;  // text of a converted Variant argument
};

}  // namespace

const FormatSettings& FormatSettings::Invariant() {
    static const FormatSettings invariant;
    return invariant;
}

const FormatSettings& DefaultFormatSettings() { return DefaultStorage(); }

void SetDefaultFormatSettings(const FormatSettings& settings) { DefaultStorage() = settings; }

std::u16string Format(std::u16string_view format, std::initializer_list<FormatArg> args) {
    return Format(DefaultFormatSettings(), format, std::span<const FormatArg>(args.begin(), args.size()));
}

std::u16string Format(const FormatSettings& settings, std::u16string_view format,
                      std::initializer_list<FormatArg> args) {
    return Format(settings, format, std::span<const FormatArg>(args.begin(), args.size()));
}

std::u16string Format(const FormatSettings& settings, std::u16string_view format,
                      std::span<const FormatArg> args) {
    std::u16string out;
    FormatTo(out, settings, format, args);
    return out;
}

void FormatTo(std::u16string& out, const FormatSettings& settings, std::u16string_view format,
              std::span<const FormatArg> args) {
    Formatter(out, settings, format, args).Run();
}

}  // namespace kr::os
