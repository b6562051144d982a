#pragma once
// The full-text table engines: what every cursor of a full-text indexed table shares. When such a table
// opens, table storage builds a TkrFulltextTableEngine from the table's "Fulltext" descriptor: a tree of
// engines that mirrors the descriptor tree (full-text indices, token extractors, token filters, token
// indices, bit-array storage handlers), the indices engine over the descriptor's token indices and the
// BLOB engine that keeps the bit arrays of record locations. The tree is built once, with the opening
// transaction, and only read afterwards, by all cursors of the table at once.
//
// Every engine is found by name: the class name of its descriptor with each "Descriptor" replaced by
// "TableEngine" (ASCII case ignored), looked up in the registry of the family the creation starts in
// (kind words "FulltextIndex", "TokenExtractor", "TokenFilter", "TokenIndex", "BitArrayStorageHandler");
// no class under that name raises 15503 "Unknown %s engine: \"%s\"" in that family's exception class.
// An engine references its descriptor and parent and owns the engines it creates; a failure while the
// tree is built frees what was built and passes on.
//
// Bit arrays (the simple storage handler): one BLOB per array, a uint32 little-endian count of the bits
// set at offset 0, then the bitmap, bit b in the byte at 4 + b / 8 under the mask 1 << (b % 8). The BLOB
// is as long as the highest byte ever written and never shrinks; the BLOB of an array whose count drops
// to 0 is deleted. Setting a bit that is set, clearing one that is not (or lies beyond the BLOB's end)
// and a failing length query or read are key violations (9729) and change nothing.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "engine/dictionary/fulltext_descriptors.h"
#include "engine/storage/blob_engine.h"
#include "engine/storage/index_engine.h"
#include "engine/storage/storage_engine_registry.h"

namespace kr {

class TkrFulltextDescriptor;
class TkrFulltextIndexDescriptor;
class TkrBaseTokenExtractorDescriptor;
class TkrTokenExtractorHubDescriptor;
class TkrFieldTokenExtractorDescriptor;
class TkrBaseTokenFilterDescriptor;
class TkrTokenFilterHubDescriptor;
class TkrBaseTokenIndexDescriptor;
class TkrTokenIndexHubDescriptor;
class TkrBitArrayTokenIndexDescriptor;
class TkrMainIndexTokenIndexDescriptor;
class TkrBaseBitArrayStorageHandlerDescriptor;
class TkrFulltextIndexTableEngine;
class TkrTokenExtractorHubTableEngine;
class TkrTokenFilterHubTableEngine;
class TkrTokenIndexHubTableEngine;
class TkrBitArrayTokenIndexTableEngine;

KR_DECLARE_EXCEPTION(EkrFulltextIndexTableEngineException, EkrBaseRegisterableEngineException);
KR_DECLARE_EXCEPTION(EkrBaseTokenSourceTableEngineException, EkrBaseRegisterableEngineException);
KR_DECLARE_EXCEPTION(EkrBaseTokenExtractorTableEngineException, EkrBaseTokenSourceTableEngineException);
KR_DECLARE_EXCEPTION(EkrBaseTokenFilterTableEngineException, EkrBaseTokenSourceTableEngineException);
KR_DECLARE_EXCEPTION(EkrBaseTokenIndexTableEngineException, EkrBaseRegisterableEngineException);
KR_DECLARE_EXCEPTION(EkrBaseBitArrayStorageHandlerTableEngineException, EkrBaseRegisterableEngineException);
KR_DECLARE_EXCEPTION(EkrSimpleBitArrayStorageHandlerTableEngineException,
                     EkrBaseBitArrayStorageHandlerTableEngineException);

// Locations split into segments of this many; segment krSegmentLevel holds the arrays of segment numbers.
inline constexpr uint32_t krLocationsPerSegment = 524288;
inline constexpr uint16_t krSegmentLevel = 0xFFFF;

// The engine of Family named after aClassName with every aFrom replaced by aTo (ASCII case ignored),
// default-constructed; 15503 "Unknown %s engine" with aKind in E when none is registered.
template <class Family, class E>
std::unique_ptr<Family> krNewFulltextEngine(std::u16string_view aKind, std::u16string_view aClassName,
                                            std::u16string_view aFrom, std::u16string_view aTo) {
    const std::u16string name = krReplaceIgnoringCase(aClassName, aFrom, aTo);
    auto engine = krConstructEngineByName<Family>(name);
    if (!engine) krRaiseUnknownEngine<E>(aKind, name);
    return engine;
}

// An engine or descriptor as the class it must be (EConvertError otherwise).
template <class T, class From>
T& krFulltextAs(From& aObject) {
    T* object = dynamic_cast<T*>(&aObject);
    if (object == nullptr) krRaiseInvalidFulltextClass();
    return *object;
}
template <class T, class Base>
std::unique_ptr<T> krFulltextEngineAs(std::unique_ptr<Base> aEngine) {
    T& engine = krFulltextAs<T>(*aEngine);
    aEngine.release();
    return std::unique_ptr<T>(&engine);
}

class TkrFulltextTableEngine : public TkrBaseFulltextTableEngine {
    KR_OS_CLASS(TkrFulltextTableEngine, TkrBaseFulltextTableEngine)

  public:
    ~TkrFulltextTableEngine() override;

    // aDescriptor must be a TkrFulltextDescriptor (EConvertError otherwise). Creates the token indices
    // engine and the BLOB engine over the same files (aTransaction given: the files are being built),
    // then the full-text index engines.
    void Initialize(TkrDictionaryItem* aDescriptor, std::span<TkrBlockAccess* const> aFiles,
                    TkrBaseIndicesEngine* aMainIndicesEngine, TkrBaseTransaction* aTransaction) override;
    void Rollback(TkrBaseTransaction* aTransaction) override;

    TkrFulltextDescriptor& FulltextDescriptor() const noexcept { return *ftteFulltextDescriptor; }
    std::span<TkrBlockAccess* const> Files() const noexcept { return ftteFiles; }
    TkrBaseIndicesEngine* MainIndicesEngine() const noexcept { return ftteMainIndicesEngine; }
    TkrBaseIndicesEngine* IndicesEngine() const noexcept { return ftteIndicesEngine.get(); }
    TkrBaseBlobEngine* BlobEngine() const noexcept { return ftteBlobEngine.get(); }
    int32_t FulltextIndexCount() const noexcept { return static_cast<int32_t>(ftteFulltextIndices.size()); }
    TkrFulltextIndexTableEngine& FulltextIndex(int32_t aIndex) const {
        return *ftteFulltextIndices.at(static_cast<size_t>(aIndex));
    }

  protected:
    virtual void CreateSubEngines(TkrBaseTransaction* aTransaction);

  private:
    void FreeSubEngines() noexcept;

    TkrFulltextDescriptor* ftteFulltextDescriptor = nullptr;
    std::vector<TkrBlockAccess*> ftteFiles;
    TkrBaseIndicesEngine* ftteMainIndicesEngine = nullptr;
    std::vector<std::unique_ptr<TkrFulltextIndexTableEngine>> ftteFulltextIndices;
    std::unique_ptr<TkrBaseIndicesEngine> ftteIndicesEngine;
    std::unique_ptr<TkrBaseBlobEngine> ftteBlobEngine;
};

// One full-text index: its extractor, filter and token index hubs.
class TkrFulltextIndexTableEngine : public TkrBaseRegisterableEngine {
    KR_OS_CLASS(TkrFulltextIndexTableEngine, TkrBaseRegisterableEngine)

  public:
    static TkrClassRegistry& GetList();
    ~TkrFulltextIndexTableEngine() override;

    static std::unique_ptr<TkrFulltextIndexTableEngine> CreateFor(TkrFulltextTableEngine* aParent,
                                                                  TkrFulltextIndexDescriptor& aDescriptor,
                                                                  TkrBaseTransaction* aTransaction);
    virtual void Create(TkrFulltextTableEngine* aParent, TkrFulltextIndexDescriptor& aDescriptor,
                        TkrBaseTransaction* aTransaction);

    TkrFulltextTableEngine& ParentFulltextTableEngine() const noexcept {
        return *fiteParentFulltextTableEngine;
    }
    TkrFulltextIndexDescriptor& FulltextIndexDescriptor() const noexcept {
        return *fiteFulltextIndexDescriptor;
    }
    TkrTokenExtractorHubTableEngine& TokenExtractorHub() const noexcept { return *fiteTokenExtractorHub; }
    TkrTokenFilterHubTableEngine& TokenFilterHub() const noexcept { return *fiteTokenFilterHub; }
    TkrTokenIndexHubTableEngine& TokenIndexHub() const noexcept { return *fiteTokenIndexHub; }

  private:
    TkrFulltextTableEngine* fiteParentFulltextTableEngine = nullptr;
    TkrFulltextIndexDescriptor* fiteFulltextIndexDescriptor = nullptr;
    std::unique_ptr<TkrTokenExtractorHubTableEngine> fiteTokenExtractorHub;
    std::unique_ptr<TkrTokenFilterHubTableEngine> fiteTokenFilterHub;
    std::unique_ptr<TkrTokenIndexHubTableEngine> fiteTokenIndexHub;
};

class TkrBaseTokenSourceTableEngine : public TkrBaseRegisterableEngine {
    KR_OS_CLASS(TkrBaseTokenSourceTableEngine, TkrBaseRegisterableEngine)

  public:
    TkrFulltextIndexTableEngine& ParentFulltextIndexTableEngine() const noexcept {
        return *btsteParentFulltextIndexTableEngine;
    }

  protected:
    TkrFulltextIndexTableEngine* btsteParentFulltextIndexTableEngine = nullptr;
};

// --- Filters --------------------------------------------------------------------------------------------

class TkrBaseTokenFilterTableEngine : public TkrBaseTokenSourceTableEngine {
    KR_OS_CLASS(TkrBaseTokenFilterTableEngine, TkrBaseTokenSourceTableEngine)

  public:
    static TkrClassRegistry& GetList();

    // aHub none: a top hub or an own filter hub, else a member of aHub (whose full-text index engine
    // becomes the parent).
    static std::unique_ptr<TkrBaseTokenFilterTableEngine> CreateFor(TkrFulltextIndexTableEngine* aParent,
                                                                    TkrTokenFilterHubTableEngine* aHub,
                                                                    TkrBaseTokenFilterDescriptor& aDescriptor,
                                                                    TkrBaseTransaction* aTransaction);
    virtual void Create(TkrFulltextIndexTableEngine* aParent, TkrTokenFilterHubTableEngine* aHub,
                        TkrBaseTokenFilterDescriptor& aDescriptor, TkrBaseTransaction* aTransaction);

    TkrTokenFilterHubTableEngine* ParentTokenFilterHubTableEngine() const noexcept {
        return btfteParentTokenFilterHubTableEngine;
    }
    TkrBaseTokenFilterDescriptor& TokenFilterDescriptor() const noexcept {
        return *btfteTokenFilterDescriptor;
    }

  private:
    TkrTokenFilterHubTableEngine* btfteParentTokenFilterHubTableEngine = nullptr;
    TkrBaseTokenFilterDescriptor* btfteTokenFilterDescriptor = nullptr;
};

class TkrTokenFilterHubTableEngine : public TkrBaseTokenFilterTableEngine {
    KR_OS_CLASS(TkrTokenFilterHubTableEngine, TkrBaseTokenFilterTableEngine)

  public:
    ~TkrTokenFilterHubTableEngine() override;
    void Create(TkrFulltextIndexTableEngine* aParent, TkrTokenFilterHubTableEngine* aHub,
                TkrBaseTokenFilterDescriptor& aDescriptor, TkrBaseTransaction* aTransaction) override;

    TkrTokenFilterHubDescriptor& TokenFilterHubDescriptor() const noexcept {
        return *tfhteTokenFilterHubDescriptor;
    }
    int32_t TokenFilterCount() const noexcept { return static_cast<int32_t>(tfhteTokenFilters.size()); }
    // -1 answers the hub itself.
    TkrBaseTokenFilterTableEngine& TokenFilter(int32_t aIndex);

  protected:
    virtual void CreateSubEngines(TkrBaseTransaction* aTransaction);

  private:
    TkrTokenFilterHubDescriptor* tfhteTokenFilterHubDescriptor = nullptr;
    std::vector<std::unique_ptr<TkrBaseTokenFilterTableEngine>> tfhteTokenFilters;
};

// The filter classes that exist so that every filter descriptor class finds its engine by name.
#define KR_FULLTEXT_FILTER_TABLE_ENGINE(Class, Parent) \
    class Class : public Parent {                      \
        KR_OS_CLASS(Class, Parent)                     \
    };
KR_FULLTEXT_FILTER_TABLE_ENGINE(TkrBaseSeparatorTokenFilterTableEngine, TkrBaseTokenFilterTableEngine)
KR_FULLTEXT_FILTER_TABLE_ENGINE(TkrWideCharSeparatorTokenFilterTableEngine,
                                TkrBaseSeparatorTokenFilterTableEngine)
KR_FULLTEXT_FILTER_TABLE_ENGINE(TkrCategorySeparatorTokenFilterTableEngine,
                                TkrBaseSeparatorTokenFilterTableEngine)
KR_FULLTEXT_FILTER_TABLE_ENGINE(TkrBaseLocaleMappingTokenFilterTableEngine, TkrBaseTokenFilterTableEngine)
KR_FULLTEXT_FILTER_TABLE_ENGINE(TkrLowercaseLocaleMappingTokenFilterTableEngine,
                                TkrBaseLocaleMappingTokenFilterTableEngine)
KR_FULLTEXT_FILTER_TABLE_ENGINE(TkrUppercaseLocaleMappingTokenFilterTableEngine,
                                TkrBaseLocaleMappingTokenFilterTableEngine)
KR_FULLTEXT_FILTER_TABLE_ENGINE(TkrCustomLocaleMappingTokenFilterTableEngine,
                                TkrBaseLocaleMappingTokenFilterTableEngine)
KR_FULLTEXT_FILTER_TABLE_ENGINE(TkrBaseFoldStringTokenFilterTableEngine, TkrBaseTokenFilterTableEngine)
KR_FULLTEXT_FILTER_TABLE_ENGINE(TkrPreComposeFoldStringTokenFilterTableEngine,
                                TkrBaseFoldStringTokenFilterTableEngine)
KR_FULLTEXT_FILTER_TABLE_ENGINE(TkrDecomposeFoldStringTokenFilterTableEngine,
                                TkrBaseFoldStringTokenFilterTableEngine)
KR_FULLTEXT_FILTER_TABLE_ENGINE(TkrCustomFoldStringTokenFilterTableEngine,
                                TkrBaseFoldStringTokenFilterTableEngine)
KR_FULLTEXT_FILTER_TABLE_ENGINE(TkrStringReplaceTokenFilterTableEngine, TkrBaseTokenFilterTableEngine)
#undef KR_FULLTEXT_FILTER_TABLE_ENGINE

class TkrTokenFilterHubOwner;

// The own filter hub engine of an extractor or token index (none without own filters), and its size.
std::unique_ptr<TkrTokenFilterHubTableEngine> krCreateOwnTokenFilterHub(TkrFulltextIndexTableEngine* aParent,
                                                                        TkrTokenFilterHubOwner& aDescriptor,
                                                                        TkrBaseTransaction* aTransaction);
int32_t krOwnTokenFilterCount(const TkrTokenFilterHubTableEngine* aHub) noexcept;

// --- Extractors -----------------------------------------------------------------------------------------

class TkrBaseTokenExtractorTableEngine : public TkrBaseTokenSourceTableEngine {
    KR_OS_CLASS(TkrBaseTokenExtractorTableEngine, TkrBaseTokenSourceTableEngine)

  public:
    static TkrClassRegistry& GetList();
    ~TkrBaseTokenExtractorTableEngine() override;

    static std::unique_ptr<TkrBaseTokenExtractorTableEngine> CreateFor(
        TkrFulltextIndexTableEngine* aParent, TkrTokenExtractorHubTableEngine* aHub,
        TkrBaseTokenExtractorDescriptor& aDescriptor, TkrBaseTransaction* aTransaction);
    // Also creates the own filter hub engine when the descriptor has own filters.
    virtual void Create(TkrFulltextIndexTableEngine* aParent, TkrTokenExtractorHubTableEngine* aHub,
                        TkrBaseTokenExtractorDescriptor& aDescriptor, TkrBaseTransaction* aTransaction);

    TkrTokenExtractorHubTableEngine* ParentTokenExtractorHubTableEngine() const noexcept {
        return bteteParentTokenExtractorHubTableEngine;
    }
    TkrBaseTokenExtractorDescriptor& TokenExtractorDescriptor() const noexcept {
        return *bteteTokenExtractorDescriptor;
    }
    // None without own filters.
    TkrTokenFilterHubTableEngine* TokenFilterHub() const noexcept { return bteteTokenFilterHub.get(); }
    int32_t TokenFilterCount() const noexcept;

  private:
    TkrTokenExtractorHubTableEngine* bteteParentTokenExtractorHubTableEngine = nullptr;
    TkrBaseTokenExtractorDescriptor* bteteTokenExtractorDescriptor = nullptr;
    std::unique_ptr<TkrTokenFilterHubTableEngine> bteteTokenFilterHub;
};

class TkrTokenExtractorHubTableEngine : public TkrBaseTokenExtractorTableEngine {
    KR_OS_CLASS(TkrTokenExtractorHubTableEngine, TkrBaseTokenExtractorTableEngine)

  public:
    ~TkrTokenExtractorHubTableEngine() override;
    void Create(TkrFulltextIndexTableEngine* aParent, TkrTokenExtractorHubTableEngine* aHub,
                TkrBaseTokenExtractorDescriptor& aDescriptor, TkrBaseTransaction* aTransaction) override;

    TkrTokenExtractorHubDescriptor& TokenExtractorHubDescriptor() const noexcept {
        return *tehteTokenExtractorHubDescriptor;
    }
    int32_t TokenExtractorCount() const noexcept { return static_cast<int32_t>(tehteTokenExtractors.size()); }
    // -1 answers the hub itself.
    TkrBaseTokenExtractorTableEngine& TokenExtractor(int32_t aIndex);

  protected:
    virtual void CreateSubEngines(TkrBaseTransaction* aTransaction);

  private:
    TkrTokenExtractorHubDescriptor* tehteTokenExtractorHubDescriptor = nullptr;
    std::vector<std::unique_ptr<TkrBaseTokenExtractorTableEngine>> tehteTokenExtractors;
};

class TkrFieldTokenExtractorTableEngine : public TkrBaseTokenExtractorTableEngine {
    KR_OS_CLASS(TkrFieldTokenExtractorTableEngine, TkrBaseTokenExtractorTableEngine)

  public:
    void Create(TkrFulltextIndexTableEngine* aParent, TkrTokenExtractorHubTableEngine* aHub,
                TkrBaseTokenExtractorDescriptor& aDescriptor, TkrBaseTransaction* aTransaction) override;
    TkrFieldTokenExtractorDescriptor& FieldTokenExtractorDescriptor() const noexcept {
        return *fteteFieldTokenExtractorDescriptor;
    }

  private:
    TkrFieldTokenExtractorDescriptor* fteteFieldTokenExtractorDescriptor = nullptr;
};

// --- Bit-array storage ----------------------------------------------------------------------------------

class TkrBaseBitArrayStorageHandlerTableEngine : public TkrBaseRegisterableEngine {
    KR_OS_CLASS(TkrBaseBitArrayStorageHandlerTableEngine, TkrBaseRegisterableEngine)

  public:
    static TkrClassRegistry& GetList();

    // None for no descriptor.
    static std::unique_ptr<TkrBaseBitArrayStorageHandlerTableEngine> CreateFor(
        TkrBitArrayTokenIndexTableEngine* aParent, TkrBaseBitArrayStorageHandlerDescriptor* aDescriptor,
        TkrBaseTransaction* aTransaction);
    virtual void Create(TkrBitArrayTokenIndexTableEngine* aParent,
                        TkrBaseBitArrayStorageHandlerDescriptor& aDescriptor,
                        TkrBaseTransaction* aTransaction);

    // Sets bit aBit of array aRefNr (9729 when it is set).
    virtual void SetBit(TkrBaseTransaction* aTransaction, int64_t aRefNr, uint32_t aBit) = 0;
    // Clears bit aBit of array aRefNr (9729 when it is not set); true when the array became empty and was
    // deleted.
    virtual bool ClearBit(TkrBaseTransaction* aTransaction, int64_t aRefNr, uint32_t aBit) = 0;
    // A new array with bit aBit set; its number.
    virtual int64_t CreateNew(TkrBaseTransaction* aTransaction, uint32_t aBit) = 0;

    TkrBitArrayTokenIndexTableEngine& ParentTokenIndex() const noexcept { return *bbashParent; }
    TkrBaseBitArrayStorageHandlerDescriptor& BitArrayStorageHandlerDescriptor() const noexcept {
        return *bbashBitArrayStorageHandlerDescriptor;
    }

  private:
    TkrBitArrayTokenIndexTableEngine* bbashParent = nullptr;
    TkrBaseBitArrayStorageHandlerDescriptor* bbashBitArrayStorageHandlerDescriptor = nullptr;
};

class TkrSimpleBitArrayStorageHandlerTableEngine : public TkrBaseBitArrayStorageHandlerTableEngine {
    KR_OS_CLASS(TkrSimpleBitArrayStorageHandlerTableEngine, TkrBaseBitArrayStorageHandlerTableEngine)

  public:
    // Takes the BLOB engine of the full-text table engine (10004 when it has none).
    void Create(TkrBitArrayTokenIndexTableEngine* aParent,
                TkrBaseBitArrayStorageHandlerDescriptor& aDescriptor,
                TkrBaseTransaction* aTransaction) override;

    void SetBit(TkrBaseTransaction* aTransaction, int64_t aRefNr, uint32_t aBit) override;
    bool ClearBit(TkrBaseTransaction* aTransaction, int64_t aRefNr, uint32_t aBit) override;
    int64_t CreateNew(TkrBaseTransaction* aTransaction, uint32_t aBit) override;

    TkrBaseBlobEngine& BlobEngine() const noexcept { return *sbashBlobEngine; }

  private:
    uint32_t BlobLength(TkrBaseTransaction* aTransaction, int64_t aRefNr);
    uint8_t ReadByte(TkrBaseTransaction* aTransaction, int64_t aRefNr, uint32_t aOffset);
    uint32_t ReadCount(TkrBaseTransaction* aTransaction, int64_t aRefNr);
    void WriteCount(TkrBaseTransaction* aTransaction, int64_t aRefNr, uint32_t aCount);
    void WriteZeros(TkrBaseTransaction* aTransaction, int64_t aRefNr, uint32_t aOffset, uint32_t aCount);

    TkrBaseBlobEngine* sbashBlobEngine = nullptr;
};

// --- Token indices --------------------------------------------------------------------------------------

class TkrBaseTokenIndexTableEngine : public TkrBaseRegisterableEngine {
    KR_OS_CLASS(TkrBaseTokenIndexTableEngine, TkrBaseRegisterableEngine)

  public:
    static TkrClassRegistry& GetList();
    ~TkrBaseTokenIndexTableEngine() override;

    static std::unique_ptr<TkrBaseTokenIndexTableEngine> CreateFor(TkrFulltextIndexTableEngine* aParent,
                                                                   TkrTokenIndexHubTableEngine* aHub,
                                                                   TkrBaseTokenIndexDescriptor& aDescriptor,
                                                                   TkrBaseTransaction* aTransaction);
    // Also creates the own filter hub engine when the descriptor has own filters.
    virtual void Create(TkrFulltextIndexTableEngine* aParent, TkrTokenIndexHubTableEngine* aHub,
                        TkrBaseTokenIndexDescriptor& aDescriptor, TkrBaseTransaction* aTransaction);

    TkrFulltextIndexTableEngine& ParentFulltextIndexTableEngine() const noexcept {
        return *btiteParentFulltextIndexTableEngine;
    }
    TkrTokenIndexHubTableEngine* ParentTokenIndexHubTableEngine() const noexcept {
        return btiteParentTokenIndexHubTableEngine;
    }
    TkrBaseTokenIndexDescriptor& TokenIndexDescriptor() const noexcept { return *btiteTokenIndexDescriptor; }
    // None without own filters.
    TkrTokenFilterHubTableEngine* TokenFilterHub() const noexcept { return btiteTokenFilterHub.get(); }
    int32_t TokenFilterCount() const noexcept;

  private:
    TkrFulltextIndexTableEngine* btiteParentFulltextIndexTableEngine = nullptr;
    TkrTokenIndexHubTableEngine* btiteParentTokenIndexHubTableEngine = nullptr;
    TkrBaseTokenIndexDescriptor* btiteTokenIndexDescriptor = nullptr;
    std::unique_ptr<TkrTokenFilterHubTableEngine> btiteTokenFilterHub;
};

class TkrTokenIndexHubTableEngine : public TkrBaseTokenIndexTableEngine {
    KR_OS_CLASS(TkrTokenIndexHubTableEngine, TkrBaseTokenIndexTableEngine)

  public:
    ~TkrTokenIndexHubTableEngine() override;
    void Create(TkrFulltextIndexTableEngine* aParent, TkrTokenIndexHubTableEngine* aHub,
                TkrBaseTokenIndexDescriptor& aDescriptor, TkrBaseTransaction* aTransaction) override;

    TkrTokenIndexHubDescriptor& TokenIndexHubDescriptor() const noexcept {
        return *tihteTokenIndexHubDescriptor;
    }
    int32_t TokenIndexCount() const noexcept { return static_cast<int32_t>(tihteTokenIndexs.size()); }
    // -1 answers the hub itself.
    TkrBaseTokenIndexTableEngine& TokenIndex(int32_t aIndex);

  protected:
    virtual void CreateSubEngines(TkrBaseTransaction* aTransaction);

  private:
    TkrTokenIndexHubDescriptor* tihteTokenIndexHubDescriptor = nullptr;
    std::vector<std::unique_ptr<TkrBaseTokenIndexTableEngine>> tihteTokenIndexs;
};

class TkrBitArrayTokenIndexTableEngine : public TkrBaseTokenIndexTableEngine {
    KR_OS_CLASS(TkrBitArrayTokenIndexTableEngine, TkrBaseTokenIndexTableEngine)

  public:
    ~TkrBitArrayTokenIndexTableEngine() override;
    void Create(TkrFulltextIndexTableEngine* aParent, TkrTokenIndexHubTableEngine* aHub,
                TkrBaseTokenIndexDescriptor& aDescriptor, TkrBaseTransaction* aTransaction) override;

    TkrBitArrayTokenIndexDescriptor& BitArrayTokenIndexDescriptor() const noexcept {
        return *batiteBitArrayTokenIndexDescriptor;
    }
    TkrBaseBitArrayStorageHandlerTableEngine* BitArrayStorageHandlerTableEngine() const noexcept {
        return batiteBitArrayStorageHandlerTableEngine.get();
    }
    // None where the index does not exist.
    TkrBaseIndexEngine* IndexEngine() const noexcept { return batiteIndexEngine; }
    TkrBaseIndexEngine* ReverseIndexEngine() const noexcept { return batiteReverseIndexEngine; }

  private:
    TkrBitArrayTokenIndexDescriptor* batiteBitArrayTokenIndexDescriptor = nullptr;
    std::unique_ptr<TkrBaseBitArrayStorageHandlerTableEngine> batiteBitArrayStorageHandlerTableEngine;
    TkrBaseIndexEngine* batiteIndexEngine = nullptr;
    TkrBaseIndexEngine* batiteReverseIndexEngine = nullptr;
};

class TkrMainIndexTokenIndexTableEngine : public TkrBaseTokenIndexTableEngine {
    KR_OS_CLASS(TkrMainIndexTokenIndexTableEngine, TkrBaseTokenIndexTableEngine)

  public:
    // The main index the descriptor names must exist in the main indices engine (9997 otherwise).
    void Create(TkrFulltextIndexTableEngine* aParent, TkrTokenIndexHubTableEngine* aHub,
                TkrBaseTokenIndexDescriptor& aDescriptor, TkrBaseTransaction* aTransaction) override;

    TkrMainIndexTokenIndexDescriptor& MainIndexTokenIndexDescriptor() const noexcept {
        return *mititeMainIndexTokenIndexDescriptor;
    }
    TkrBaseIndexEngine& MainIndexEngine() const noexcept { return *mititeMainIndexEngine; }

  private:
    TkrMainIndexTokenIndexDescriptor* mititeMainIndexTokenIndexDescriptor = nullptr;
    TkrBaseIndexEngine* mititeMainIndexEngine = nullptr;
};

// Registers the full-text table engine classes (krRegisterStorageSubEngines calls it once).
void krRegisterFulltextTableEngines();

}  // namespace kr
