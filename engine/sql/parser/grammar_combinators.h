#pragma once
// The combinators the recognizer's productions are written with, so that each production reads like its
// row of the grammar table. A grammar expression is a small value built where it is used (no allocation)
// and run on a parser with Match. Elements are token kinds (an enumeration value: Expect of that kind),
// productions (a pointer to a member operation answering bool) or other expressions.
//
// Productions are named as R<&P::Name> (or as plain member pointers, which always run).
// Each construct runs one fixed pattern of the base parser's primitives and writes its codes:
//   Seq(A, B, ...)   Mark; A, B, ... until one fails; Unmark(all matched)        codes of the elements
//   Alt(A, B, ...)   PushAlt(0), A; NextAlt(1), B; ...; Drop on a match, else PopRestore
//                                                                               the alternative's number, its
//                                                                               codes
//   Opt(A)           PushAlt(1); Drop when A matches, else PopAlt(0)            1 and A's codes, or 0
//   Rep(A)           PushAlt(1); while A matches: Drop, PushAlt(1); PopAlt(0)   1 and codes per A, then 0
//   Rep1(A)          as Rep, failing (PopRestore) when the first A fails
//   List(A, S)       PushAlt(1); A (else PopRestore, fail); then Drop, PushAlt(2), S, PutCode(1), A while
//                    both match; PopAlt(0), PutCode(0)                        1 A {2 S 1 A} 0 0
//   OptList(A, S)    as List, but when the first A fails: PopAlt(0), match      0 when empty
// Opt of a lone token, Alt of tokens only at a token none of them is, and a list's end at a token that
// is not its separator token, leave what the pattern leaves
// (codes, positions, expected tokens, stack peak, overflow) by a shorter way.
// Opt, Rep and Rep1 given more than one element take them as one sequence. Every construct holds one
// stack entry while it runs; a token or production on its own holds none.
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kr::grammar {

struct TokenRef {
    int Kind;
    template <class P>
    bool operator()(P& aP) const {
        return aP.Expect(Kind);
    }
};

template <class M>
struct ProductionRef {
    M Production;
    template <class P>
    bool operator()(P& aP) const {
        return (aP.*Production)();
    }
};

// A production named at compile time: R<&P::Name>. The parser may answer its failure without running it
// when the current token cannot begin it (RunRule).
template <auto M>
struct RuleRef {
    template <class P>
    bool operator()(P& aP) const {
        return aP.template RunRule<M>();
    }
};
template <auto M>
inline constexpr RuleRef<M> R{};

template <class E>
constexpr auto Element(E aE) {
    if constexpr (std::is_enum_v<E>)
        return TokenRef{static_cast<int>(aE)};
    else if constexpr (std::is_member_function_pointer_v<E>)
        return ProductionRef<E>{aE};
    else
        return aE;
}

template <class... E>
struct SeqExpr {
    std::tuple<E...> Items;
    template <class P>
    bool operator()(P& aP) const {
        aP.Mark();
        const bool matched = std::apply([&](const auto&... aItem) { return (aItem(aP) && ...); }, Items);
        aP.Unmark(matched);
        return matched;
    }
};

// Alternatives tried in the order given, each writing its own code (for groups whose codes follow the
// order the alternatives are listed in, while longer forms are tried first).
template <class Codes, class... E>
struct CodedAltExpr;
template <int... Codes, class... E>
struct CodedAltExpr<std::integer_sequence<int, Codes...>, E...> {
    static_assert(sizeof...(Codes) == sizeof...(E));
    static constexpr int kCodes[] = {Codes...};
    std::tuple<E...> Items;
    template <class P>
    bool operator()(P& aP) const {
        if constexpr ((std::is_same_v<E, TokenRef> && ...)) {
            // Alternatives that are all tokens, at a token none of them is: what trying each in turn
            // leaves, without the turns.
            const int found = aP.TokenKindAt(aP.TokenPtr);
            const bool none =
                std::apply([&](const auto&... aItem) { return ((found != aItem.Kind) && ...); }, Items);
            if (none) {
                std::apply([&](const auto&... aItem) { aP.FailKinds(found, aItem.Kind...); }, Items);
                return false;
            }
        }
        aP.PushAlt(kCodes[0]);
        return TryFrom<0>(aP);
    }
    template <std::size_t I, class P>
    bool TryFrom(P& aP) const {
        if constexpr (I == sizeof...(E)) {
            aP.PopRestore();
            return false;
        } else {
            if constexpr (I > 0) aP.NextAlt(kCodes[I]);
            if (std::get<I>(Items)(aP)) {
                aP.Drop();
                return true;
            }
            return TryFrom<I + 1>(aP);
        }
    }
};

template <class E>
struct OptExpr {
    E Item;
    template <class P>
    bool operator()(P& aP) const {
        if constexpr (std::is_same_v<E, TokenRef>) {
            aP.OptionalToken(Item.Kind);
            return true;
        }
        aP.PushAlt(1);
        if (Item(aP))
            aP.Drop();
        else
            aP.PopAlt(0);
        return true;
    }
};

template <class E, bool AtLeastOne>
struct RepExpr {
    E Item;
    template <class P>
    bool operator()(P& aP) const {
        aP.PushAlt(1);
        if constexpr (AtLeastOne) {
            if (!Item(aP)) {
                aP.PopRestore();
                return false;
            }
            aP.Drop();
            aP.PushAlt(1);
        }
        while (Item(aP)) {
            aP.Drop();
            aP.PushAlt(1);
        }
        aP.PopAlt(0);
        return true;
    }
};

template <class E, class S, bool MayBeEmpty>
struct ListExpr {
    E Item;
    S Separator;
    template <class P>
    bool operator()(P& aP) const {
        aP.PushAlt(1);
        if (!Item(aP)) {
            if constexpr (MayBeEmpty) {
                aP.PopAlt(0);
                return true;
            } else {
                aP.PopRestore();
                return false;
            }
        }
        do {
            aP.Drop();
            if constexpr (std::is_same_v<S, TokenRef>) {
                // The list's end at a token that is not the separator, without the separator's turn.
                const int found = aP.TokenKindAt(aP.TokenPtr);
                if (found != Separator.Kind) {
                    aP.FailKinds(found, Separator.Kind);
                    aP.PutCode(0);
                    aP.PutCode(0);
                    return true;
                }
            }
            aP.PushAlt(2);
        } while (Separator(aP) && aP.PutCode(1) && Item(aP));
        aP.PopAlt(0);
        aP.PutCode(0);
        return true;
    }
};

template <class... E>
constexpr auto Seq(E... aE) {
    return SeqExpr<decltype(Element(aE))...>{{Element(aE)...}};
}
template <class... E>
constexpr auto Alt(E... aE) {
    return CodedAltExpr<std::make_integer_sequence<int, sizeof...(E)>, decltype(Element(aE))...>{
        {Element(aE)...}};
}
// AltCoded<2, 3, 0>(A, B, C) tries A (code 2), then B (code 3), then C (code 0).
template <int... Codes, class... E>
constexpr auto AltCoded(E... aE) {
    return CodedAltExpr<std::integer_sequence<int, Codes...>, decltype(Element(aE))...>{{Element(aE)...}};
}
// One element as it is, several as one sequence.
template <class... E>
constexpr auto Group(E... aE) {
    if constexpr (sizeof...(E) == 1)
        return Element(aE...);
    else
        return Seq(aE...);
}
template <class... E>
constexpr auto Opt(E... aE) {
    return OptExpr<decltype(Group(aE...))>{Group(aE...)};
}
template <class... E>
constexpr auto Rep(E... aE) {
    return RepExpr<decltype(Group(aE...)), false>{Group(aE...)};
}
template <class... E>
constexpr auto Rep1(E... aE) {
    return RepExpr<decltype(Group(aE...)), true>{Group(aE...)};
}
template <class E, class S>
constexpr auto List(E aE, S aS) {
    return ListExpr<decltype(Element(aE)), decltype(Element(aS)), false>{Element(aE), Element(aS)};
}
template <class E, class S>
constexpr auto OptList(E aE, S aS) {
    return ListExpr<decltype(Element(aE)), decltype(Element(aS)), true>{Element(aE), Element(aS)};
}

// Runs a grammar expression (or a lone token or production) on aP.
template <class P, class E>
bool Match(P& aP, E aE) {
    return Element(aE)(aP);
}

}  // namespace kr::grammar
