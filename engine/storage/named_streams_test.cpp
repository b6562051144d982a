/*
 * Tests the stream engine, the stored dictionary, the sub-engine registry and the auto-increment
 * engine against real table files. The helper methods open a new block access and engine over the
 * file for each call and commit what they did, so one call sees the work of another only through
 * the file. Several tests also reopen the table to prove that the result comes from disk. A stream
 * engine needs its header section first, which CreateStreamTable adds by creating an engine with a
 * transaction; later engines are created without one and look the section up.
 */
#include "engine/storage/named_streams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/dictionary/storage_engine_descriptors.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/storage/auto_increment.h"
#include "engine/storage/stream_owner_test_support.h"
#include "engine/storage/table_file_test_support.h"
#include "platform/stream.h"
#include "platform/text.h"

namespace kr::test {
namespace {

// Byte i is (aSeed + 7 * i) mod 256. As 7 is odd the sequence repeats only after 256 bytes, and as
// a full block holds 4060 bytes, each following block starts 4 higher (4060 * 7 mod 256 = 4), so
// swapped or repeated blocks make a comparison fail.
std::vector<uint8_t> Pattern(size_t aSize, uint8_t aSeed) {
    std::vector<uint8_t> bytes(aSize);
    for (size_t i = 0; i < aSize; ++i) bytes[i] = static_cast<uint8_t>(aSeed + i * 7);
    return bytes;
}

// gtest builds a new fixture object for each test, so the constructor registers the engines again
// each time; this has to come before any engine is looked up by name.
class NamedStreamsTest : public TableFileFixture {
  protected:
    NamedStreamsTest() { krRegisterStorageSubEngines(); }

    // A new table file whose stream engine has created its section.
    TkrBaseFile* CreateStreamTable(const char* aName) {
        TkrBaseFile* file = CreateTable(aName);
        Committed([&](TkrBaseTransaction* t) {
            // The engine and its block access end with the lambda. What stays behind is the 8-byte
            // header section, expected at offset 4083 and so ending at 4091.
            TkrBlockAccess access(file, nullptr, u"T", 0);
            auto engine = TkrBaseStreamEngine::CreateEngine(nullptr, &access, t);
            EXPECT_EQ(4091 - 8, static_cast<TkrSimpleStreamEngine&>(*engine).seHeaderSection);
        });
        return file;
    }

    // Runs aWork with the file's stream engine (of owner ID aID) in a committed transaction.
    void WithEngine(TkrBaseFile* aFile,
                    const std::function<void(TkrBaseStreamEngine&, TkrBaseTransaction*)>& aWork,
                    int32_t aID = 0) {
        // The access is declared before the engine, so the engine that points to it is destroyed
        // first. The null transaction makes the engine look up its section, so aFile must come
        // from CreateStreamTable.
        TkrBlockAccess access(aFile, nullptr, u"T", 0);
        auto engine = TkrBaseStreamEngine::CreateEngine(nullptr, &access, nullptr);
        // The ID is set before aWork runs, since it decides which owner new blocks get and which
        // owner is accepted on reading. The default 0 writes blocks without owner.
        engine->bseID = aID;
        Committed([&](TkrBaseTransaction* t) { aWork(*engine, t); });
    }
    // An empty result does not tell an empty stream from a missing one; a caller that has to know
    // passes aResult and looks at the engine's return code.
    std::vector<uint8_t> ReadNamed(TkrBaseFile* aFile, std::u16string_view aName,
                                   uint32_t* aResult = nullptr) {
        std::vector<uint8_t> bytes;
        WithEngine(aFile, [&](TkrBaseStreamEngine& e, TkrBaseTransaction* t) {
            os::BytesStream stream;
            const uint32_t result = e.ReadNamedStream(t, aName, stream);
            if (aResult != nullptr) *aResult = result;
            bytes.assign(stream.Bytes().begin(), stream.Bytes().end());
        });
        return bytes;
    }

    // Writes with engine ID 0, so the blocks carry owner 0; the test of owner mending relies on
    // this to build its starting file.
    void WriteNamed(TkrBaseFile* aFile, std::u16string_view aName, const std::vector<uint8_t>& aBytes) {
        WithEngine(aFile, [&](TkrBaseStreamEngine& e, TkrBaseTransaction* t) {
            os::BytesStream stream(aBytes);
            EXPECT_EQ(0u, e.WriteNamedStream(t, aName, stream));
        });
    }

    std::vector<std::u16string> List(TkrBaseFile* aFile) {
        std::vector<std::u16string> names;
        WithEngine(aFile,
                   [&](TkrBaseStreamEngine& e, TkrBaseTransaction* t) { e.GetNamedStreamList(t, names); });
        return names;
    }
};

TEST_F(NamedStreamsTest, StreamsSurviveCloseAndReopenAndTheLastUserStreamFreesTheMap) {
    TkrBaseFile* file = CreateStreamTable("streams.kr");
    // These sizes cover three shapes of chain: 10000 bytes need three blocks of 4060, 4060 bytes
    // fill one block exactly, and an empty stream still has one block.
    const auto dict = Pattern(10000, 1), alpha = Pattern(4060, 2), beta = Pattern(0, 3);
    WriteNamed(file, u"DICT", dict);
    // "beta" is written before "Alpha", so the order found later can only come from sorting and
    // not from the order of writing.
    WriteNamed(file, u"beta", beta);
    WriteNamed(file, u"Alpha", alpha);
    file = Reopen(file, "streams.kr");
    EXPECT_EQ(dict, ReadNamed(file, u"dict"));
    EXPECT_EQ(alpha, ReadNamed(file, u"ALPHA"));
    EXPECT_EQ(beta, ReadNamed(file, u"Beta"));
    EXPECT_EQ((std::vector<std::u16string>{u"Alpha", u"beta", u"DICT"}), List(file));

    // The map on disk: sorted without regard to case, "DICT" not among its entries.
    TkrBlockAccess access(file, nullptr, u"T", 0);
    auto header = access.HeaderAccess(nullptr, false);
    const uint16_t section = header->RegisterHeaderSection("Stream", 8, false, false);
    // In the section, offset 0 holds the first block of the dictionary stream and offset 4 that of
    // the map.
    const TkrBlockNumber mapBlock = krGetU32(header->Header, section + 4);
    header.reset();
    const auto map = BlockBytes(file, mapBlock);
    EXPECT_TRUE(krHasSignature(map.data(), krSignatureKRSH));
    EXPECT_TRUE(krHasSignature(map.data() + 20, krStreamSignatureSMAP));
    // The count takes 4 bytes, and an entry takes a length byte, the name and a 4-byte block
    // number: 4 + (1 + 5 + 4) + (1 + 4 + 4) = 23.
    EXPECT_EQ(4u + 1 + 5 + 4 + 1 + 4 + 4, krGetU32(map.data(), 24));
    EXPECT_EQ(2u, krGetU32(map.data(), 32));
    // The literal is split because a hex escape takes as many hex digits as follow it: in one
    // piece, the "A" of "Alpha" would become part of the escape.
    EXPECT_EQ(0, std::memcmp(map.data() + 36,
                             "\x05"
                             "Alpha",
                             6));

    uint32_t result = 0;
    WithEngine(file, [&](TkrBaseStreamEngine& e, TkrBaseTransaction* t) {
        // The second delete runs in the same transaction and already misses the name, so a removal
        // is visible before the commit. Deleting "BETA" then empties the map.
        EXPECT_EQ(0u, e.DeleteNamedStream(t, u"ALPHA"));
        EXPECT_EQ(DBIERR_OBJNOTFOUND, e.DeleteNamedStream(t, u"alpha"));
        EXPECT_EQ(0u, e.DeleteNamedStream(t, u"BETA"));
    });
    file = Reopen(file, "streams.kr");
    TkrBlockAccess reopened(file, nullptr, u"T", 0);
    header = reopened.HeaderAccess(nullptr, false);
    // An emptied map is not kept as a stream with count 0: the field goes back to 0, which means
    // no map. The offset found before the reopen still holds, as the section keeps its place in
    // the file.
    EXPECT_EQ(0u, krGetU32(header->Header, section + 4));
    header.reset();
    EXPECT_EQ(std::vector<std::u16string>{u"DICT"}, List(file));
    WithEngine(file, [&](TkrBaseStreamEngine& e, TkrBaseTransaction* t) {
        // Starts at 9 so that the 0 checked below must have been written by the engine, although
        // there is no map to read it from.
        uint32_t count = 9;
        e.GetNamedStreamCount(t, count);
        EXPECT_EQ(0u, count);
    });
    ReadNamed(file, u"beta", &result);
    EXPECT_EQ(DBIERR_OBJNOTFOUND, result);
    EXPECT_EQ(dict, ReadNamed(file, u"DICT"));
}

TEST_F(NamedStreamsTest, StreamLengthsAndBlockCounts) {
    TkrBaseFile* file = CreateStreamTable("lengths.kr");
    // A 4096-byte block has 4092 usable bytes, of which the stream block header takes 32, leaving
    // 4060.
    const uint32_t payload = 4092 - 32;
    struct Case {
        size_t Size;
        uint32_t Blocks;
    } const cases[] = {{0, 1}, {1, 1}, {payload, 1}, {payload + 1, 2}, {3 * payload, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Size);
        const auto bytes = Pattern(c.Size, static_cast<uint8_t>(c.Size));
        TkrBlockAccess counter(file, nullptr, u"", 0);
        // Blocks on the free list still count as used blocks, so they are subtracted. The
        // difference rises by the same amount whether a write extends the file or takes free
        // blocks. The header is given back when the lambda returns, before the engine works on the
        // file.
        auto inUse = [&] {
            auto header = counter.HeaderAccess(nullptr, false);
            return header->UsedBlocks() - header->AvailableBlocks();
        };
        const uint32_t before = inUse();
        TkrBlockNumber number = 0;
        WithEngine(file, [&](TkrBaseStreamEngine& e, TkrBaseTransaction* t) {
            os::BytesStream stream(bytes);
            // With aCreateNew the engine stores the new first block in number. Writing by number
            // leaves the map alone, so the count below covers the stream's own blocks only.
            e.WriteStream(t, number, stream, true, krStreamSignatureUSER);
        });
        EXPECT_EQ(before + c.Blocks, inUse());
        WithEngine(file, [&](TkrBaseStreamEngine& e, TkrBaseTransaction* t) {
            os::BytesStream stream;
            e.ReadStream(t, number, stream);
            EXPECT_EQ(bytes, stream.Bytes());
            // Gives the blocks back, so later cases can run on reused blocks as well as on new
            // ones.
            e.DeleteStream(t, number);
        });
    }
}

// The number must survive an overwrite because the map and the header section refer to a stream by
// its first block; a changed number would leave them pointing at the wrong block.
TEST_F(NamedStreamsTest, OverwritingAStreamKeepsItsNumberAndFreesItsTail) {
    TkrBaseFile* file = CreateStreamTable("overwrite.kr");
    TkrBlockNumber number = 0;
    WithEngine(file, [&](TkrBaseStreamEngine& e, TkrBaseTransaction* t) {
        os::BytesStream stream(Pattern(3 * 4060, 9));
        e.WriteStream(t, number, stream, true, krStreamSignatureUSER);
    });
    // WriteStream takes the number by reference and may change it, so a copy is passed and
    // compared with the first value afterwards.
    TkrBlockNumber kept = number;
    WithEngine(file, [&](TkrBaseStreamEngine& e, TkrBaseTransaction* t) {
        os::BytesStream stream(Pattern(10, 4));
        e.WriteStream(t, kept, stream, false, krStreamSignatureUSER);
    });
    EXPECT_EQ(number, kept);
    TkrBlockAccess access(file, nullptr, u"", 0);
    // The stream shrinks from three blocks to one (10 bytes fit in the first), so the two tail
    // blocks are on the free list.
    EXPECT_EQ(2u, access.HeaderAccess(nullptr, false)->AvailableBlocks());
    WithEngine(file, [&](TkrBaseStreamEngine& e, TkrBaseTransaction* t) {
        os::BytesStream stream;
        e.ReadStream(t, kept, stream);
        EXPECT_EQ(Pattern(10, 4), stream.Bytes());
    });
}

// A file as earlier versions left it after a table was opened again: its stream blocks carry owner 0 and
// its header has no "StreamOwners". The engine that knows its ID reads it as it is; its first committed
// write mends every live stream block (not only the stream written) and adds the section, a rolled-back
// one leaves the file as it was. From then on a stream block of another owner, 0 included, is refused.
TEST_F(NamedStreamsTest, BlocksWithoutOwnerAreReadAndMendedByTheFirstWrite) {
    TkrBaseFile* file = CreateStreamTable("owners.kr");
    file->fiMaxID = 9;
    const auto notes = Pattern(3 * 4060, 5);
    WriteNamed(file, u"notes", notes);
    WriteNamed(file, u"DICT", Pattern(100, 3));
    // Three blocks of "notes", one of the map, one of the dictionary.
    EXPECT_EQ(StreamBlockOwners(file), std::vector<int32_t>(5, 0));
    EXPECT_FALSE(HasStreamOwnersSection(file));
    // Like WithEngine, but the caller picks commit or rollback. An exception rolls back whatever
    // aCommit says and goes on to the caller, so a refused call leaves no open transaction and no
    // partial change.
    auto run = [&](int32_t aID, bool aCommit,
                   const std::function<void(TkrBaseStreamEngine&, TkrBaseTransaction*)>& aWork) {
        TkrBlockAccess access(file, nullptr, u"T", 0);
        auto engine = TkrBaseStreamEngine::CreateEngine(nullptr, &access, nullptr);
        engine->bseID = aID;
        TestTransaction t(Bm.get());
        try {
            aWork(*engine, &t);
        } catch (...) {
            t.Rollback();
            throw;
        }
        if (aCommit)
            t.Commit();
        else
            t.Rollback();
    };
    // The block access's owner check: 8962 naming the owner found.
    auto expectOwnerRefused = [](int32_t aFound, const std::function<void()>& aCall) {
        try {
            aCall();
            // ADD_FAILURE records the failure without throwing, so it does not end up in the catch
            // below.
            ADD_FAILURE() << "no exception";
        } catch (const EkrBaseException& e) {
            EXPECT_EQ(e.GetErrorCode(), DBIERR_FILECORRUPT);
            const std::string text = os::Utf16ToUtf8(e.GetErrorString());
            // The blank after the number is part of the search, so an expected owner 5 does not
            // match a message that names 50.
            EXPECT_NE(text.find("but found " + std::to_string(aFound) + " "), std::string::npos) << text;
        }
    };
    auto readNotes = [&](int32_t aID) {
        std::vector<uint8_t> bytes;
        run(aID, true, [&](TkrBaseStreamEngine& e, TkrBaseTransaction* t) {
            os::BytesStream stream;
            EXPECT_EQ(0u, e.ReadNamedStream(t, u"notes", stream));
            bytes.assign(stream.Bytes().begin(), stream.Bytes().end());
        });
        return bytes;
    };
    auto writeOther = [&](int32_t aID, bool aCommit) {
        run(aID, aCommit, [&](TkrBaseStreamEngine& e, TkrBaseTransaction* t) {
            os::BytesStream stream(Pattern(10, 1));
            EXPECT_EQ(0u, e.WriteNamedStream(t, u"other", stream));
        });
    };
    // The blocks have owner 0 and the engine has ID 5; the read succeeds because the header has no
    // section that promises owners.
    EXPECT_EQ(readNotes(5), notes);
    // The rollback has to undo the whole step: the new owners in the five old blocks, the header
    // section, the block of "other" and its map entry.
    writeOther(5, false);
    EXPECT_EQ(StreamBlockOwners(file), std::vector<int32_t>(5, 0));
    EXPECT_FALSE(HasStreamOwnersSection(file));
    // Committed this time: the five old blocks get ID 5 and the one block of "other" is written
    // with it, which makes six.
    writeOther(5, true);
    // Every live stream block (the map was rewritten in place, "other" is new) carries the ID.
    EXPECT_EQ(StreamBlockOwners(file), std::vector<int32_t>(6, 5));
    EXPECT_TRUE(HasStreamOwnersSection(file));

    file = Reopen(file, "owners.kr");
    file->fiMaxID = 9;
    EXPECT_EQ(readNotes(5), notes);
    // The engine has ID 7 and the blocks belong to 5. The message is expected to name the owner
    // found, not the one wanted.
    expectOwnerRefused(5, [&] { readNotes(7); });
    // A live block of "notes" without owner is damage now, for reads and writes alike.
    TkrBlockNumber second = 0;
    run(5, true, [&](TkrBaseStreamEngine& e, TkrBaseTransaction* t) {
        std::vector<std::u16string> names;
        e.GetNamedStreamList(t, names);
        EXPECT_EQ(names, (std::vector<std::u16string>{u"notes", u"other", u"DICT"}));
    });
    // Looks for a user stream block whose field at 28, the stream's first block, is not its own
    // number, so one further along a chain. "other" has a single block, so the match belongs to
    // "notes". The map and the first block keep their owner, and the refusal has to come from
    // walking the chain.
    for (TkrBlockNumber n = 1; n < file->fiUsedBlocks && second == 0; ++n) {
        const std::vector<uint8_t> block = BlockBytes(file, n);
        if (krHasSignature(block.data(), krSignatureKRSH) && krGetU32(block.data(), 28) != n &&
            krGetU32(block.data(), 20) == krGetU32(krStreamSignatureUSER.Chars, 0))
            second = n;
    }
    ASSERT_NE(second, 0u);
    SetStreamBlockOwners(Bm.get(), file, second, 0, false);
    expectOwnerRefused(0, [&] { readNotes(5); });
    // The refused write is rolled back by the helper, so the delete after it meets the same file
    // with the same damaged block.
    expectOwnerRefused(0, [&] {
        run(5, false, [&](TkrBaseStreamEngine& e, TkrBaseTransaction* t) {
            os::BytesStream stream(notes);
            e.WriteNamedStream(t, u"notes", stream);
        });
    });
    expectOwnerRefused(0, [&] {
        run(5, false,
            [&](TkrBaseStreamEngine& e, TkrBaseTransaction* t) { e.DeleteNamedStream(t, u"notes"); });
    });
    // The engine that reads the dictionary at open (no ID yet) still takes the file.
    EXPECT_EQ(ReadNamed(file, u"DICT"), Pattern(100, 3));
}

// The three damages build on each other in one file: a field patched in one step keeps its value
// until a later step writes it again.
TEST_F(NamedStreamsTest, DamagedChainsEndInEngineErrors) {
    TkrBaseFile* file = CreateStreamTable("damaged.kr");
    TkrBlockNumber number = 0;
    WithEngine(file, [&](TkrBaseStreamEngine& e, TkrBaseTransaction* t) {
        os::BytesStream stream(Pattern(2 * 4060, 5));
        e.WriteStream(t, number, stream, true, krStreamSignatureUSER);
    });
    // The table is closed first so that the change is made on disk and read from there, not hidden
    // by cached blocks. The inner scope closes the file stream before the table is opened again,
    // and in together with out keeps the existing content. The file pointer is captured by
    // reference, so later reads use the newly opened table.
    auto patch = [&](TkrBlockNumber aBlock, uint32_t aOffset, uint32_t aValue) {
        CloseTable(file);
        {
            std::fstream f(Folder / "damaged.kr", std::ios::binary | std::ios::in | std::ios::out);
            uint8_t bytes[4];
            krPutU32(bytes, 0, aValue);
            f.seekp(static_cast<std::streamoff>(aBlock) * 4096 + aOffset);
            f.write(reinterpret_cast<const char*>(bytes), 4);
        }
        file = nullptr;
        EXPECT_EQ(0u, OpenTable("damaged.kr", file));
    };
    auto read = [&](uint32_t aCode) {
        WithEngine(file, [&](TkrBaseStreamEngine& e, TkrBaseTransaction* t) {
            os::BytesStream stream;
            // The error is caught inside the work, so the surrounding transaction still ends with
            // its normal commit.
            ExpectRaises(aCode, {}, [&] { e.ReadStream(t, number, stream); });
        });
    };
    patch(number, 16, 99);  // next block beyond the file
    read(DBIERR_KR_BADBLOCKNR);
    patch(number, 16, number);  // a loop, with a length that needs more blocks than the file has
    patch(number, 24, 0xFFFFFFFF);
    read(DBIERR_KR_BADSTREAMBLOCK);
    // The block still names itself as next. The length is back at 8120 bytes, which two blocks can
    // hold, so a length too large for the file can no longer be the cause of the error.
    patch(number, 24, 2 * 4060);  // the loop alone: the block names another stream's first block
    patch(number, 28, number + 1);
    read(DBIERR_KR_BADSTREAMBLOCK);
}

// Writing makes the dictionary read-only, so the fields are added before. The reading side starts
// from an empty dictionary, and both fields must come out of the stream.
TEST_F(NamedStreamsTest, TheServerDictionaryTravelsThroughTheDictStream) {
    TkrBaseFile* file = CreateStreamTable("dict.kr");
    TkrServerDataDict written;
    written.FieldsDescriptor().AddField(u"Name", u"", krtChar, 20, 0, false);
    written.FieldsDescriptor().AddField(u"Id", u"", krtAutoInc, 0, 0, false);
    WithEngine(file, [&](TkrBaseStreamEngine& e, TkrBaseTransaction* t) { written.WriteToFile(e, t); });
    EXPECT_TRUE(written.ReadOnly());
    file = Reopen(file, "dict.kr");
    TkrServerDataDict read;
    WithEngine(file, [&](TkrBaseStreamEngine& e, TkrBaseTransaction* t) { read.ReadFromFile(e, t); });
    EXPECT_TRUE(read.ReadOnly());
    // "T" is the name given to the block access in WithEngine; neither dictionary was given a base
    // name directly.
    EXPECT_EQ(u"T", read.BaseName());
    EXPECT_EQ(2, read.FieldsDescriptor().FieldCount());
    EXPECT_EQ(u"Name", read.FieldsDescriptor().FieldDescriptor(0).Name());
    EXPECT_EQ(4092, read.UsableBlockSize(krbs4k));

    TkrBaseFile* empty = CreateStreamTable("nodict.kr");
    TkrServerDataDict missing;
    // This file has its stream section but no dictionary stream was written to it, so the error is
    // about the missing stream and names the file.
    WithEngine(empty, [&](TkrBaseStreamEngine& e, TkrBaseTransaction* t) {
        ExpectRaises(DBIERR_UNKNOWNFILE, u"The data dictionary is missing (" + empty->FileName() + u")",
                     [&] { missing.ReadFromFile(e, t); });
    });
}

// ---- the registry ----

TEST_F(NamedStreamsTest, EnginesAreFoundByNameWithoutRegardToCase) {
    // The stream and the auto-increment engine are registered under the same name, and the kind of
    // the base class asked decides which is found. Registering is case-blind too: a name that
    // differs only in case counts as a duplicate and throws.
    EXPECT_EQ(&TkrSimpleStreamEngine::ClassInfo,
              TkrBaseStreamEngine::ClassInfo.FindEngineClass(u"KR1XDEFAULT"));
    EXPECT_EQ(&TkrSimpleAutoIncEngine::ClassInfo,
              TkrBaseAutoIncEngine::ClassInfo.FindEngineClass(u"kr1xdefault"));
    EXPECT_EQ(nullptr, TkrBaseStreamEngine::ClassInfo.FindEngineClass(u"Other"));
    EXPECT_THROW(TkrSimpleStreamEngine::ClassInfo.Register(u"KR1XDEFAULT"), os::EStringListError);

    // The file header names the stream engine; a descriptor's name does not change the choice.
    TkrBaseFile* file = CreateTable("choice.kr");
    TkrDataDictionary d;
    // No engine has this name, so creation could not succeed if the descriptor chose the class.
    // The descriptor still supplies the ID.
    d.StreamDescriptor()->SetStreamEngine(u"Elsewhere");
    TkrBlockAccess access(file, nullptr, u"", 0);
    Committed([&](TkrBaseTransaction* t) {
        auto engine = TkrBaseStreamEngine::CreateEngine(d, &access, t);
        EXPECT_EQ(&TkrSimpleStreamEngine::ClassInfo, &engine->EngineClass());
        EXPECT_EQ(d.StreamDescriptor()->ID(), engine->bseID);
        EXPECT_EQ(30000, engine->bseTableVersion);
    });
    // Changes the name in the open file object. With no descriptor passed, the unknown name in the
    // error can only come from the file.
    file->fiStreamEngineName = u"Elsewhere";
    ExpectRaises<EkrStreamEngineException>(
        DBIERR_KR_UNSUPSUBENGINE, u"Unknown stream engine: \"Elsewhere\"",
        [&] { TkrBaseStreamEngine::CreateEngine(nullptr, &access, nullptr); });

    // After the last engine of a kind unregisters, nothing is found; registering again restores it.
    TkrSimpleStreamEngine::ClassInfo.Unregister();
    EXPECT_FALSE(TkrBaseStreamEngine::GetList()->Exists());
    EXPECT_EQ(nullptr, TkrBaseStreamEngine::ClassInfo.FindEngineClass(u"kr1xDefault"));
    TkrSimpleStreamEngine::ClassInfo.Register(u"kr1xDefault");
}

TEST_F(NamedStreamsTest, CheckingADictionaryWalksNestedTables) {
    TkrServerDataDict d;
    d.FieldsDescriptor().AddField(u"Name", u"", krtChar, 20, 0, false);
    d.CheckValid(true);
    // The bad engine name sits in a nested table while the check is called on the outer
    // dictionary, so it is found only if the check descends into nested tables.
    TkrNestedTableDescriptor& nested = d.TablesDescriptor().AddTable(u"Lines");
    nested.AddAutoIncDescriptor().SetAutoIncEngine(u"Missing");
    ExpectRaises<EkrBaseAutoIncEngineException>(DBIERR_KR_UNSUPSUBENGINE,
                                                u"Unknown autoinc engine: \"Missing\"",
                                                [&] { TkrBaseSubEngine::CheckValidAll(d); });
    nested.AutoIncDescriptor()->SetAutoIncEngine(u"KR1XDEFAULT");
    TkrBaseSubEngine::CheckValidAll(d);
    d.StreamDescriptor()->SetStreamEngine(u"Nowhere");
    ExpectRaises<EkrStreamEngineException>(DBIERR_KR_UNSUPSUBENGINE, {},
                                           [&] { TkrBaseSubEngine::CheckValidAll(d); });
    // Each fault is repaired before the next is set, so an error can be tied to one cause. Here a
    // valid stream engine leaves the old header signature as the fault, and the header check is
    // called directly, with true for building.
    d.StreamDescriptor()->SetStreamEngine(u"kr1xDefault");
    d.SetHeaderSignature(krHeaderSignatureOld);
    ExpectRaises(DBIERR_NOTSUPPORTED, u"Can't create new files with v1 header",
                 [&] { TkrBaseFileHeaderAccessFactory::CheckValid(krSignatureKR1, &d, true); });
}

// Without a descriptor that asks for the engine, the factories return null instead of raising, so
// null files and transactions are enough here. Once a custom descriptor does ask for one, an
// engine name that is not registered is an error.
TEST_F(NamedStreamsTest, EnginesOfOtherSubsystemsAreOptional) {
    TkrDataDictionary d;
    TkrBlockAccess* files[] = {nullptr};
    EXPECT_EQ(nullptr, TkrBaseFulltextTableEngine::CreateFor(d, files, nullptr, nullptr));
    EXPECT_EQ(nullptr, TkrBaseRefIntegrityEngine::CreateFor(d, nullptr));
    EXPECT_EQ(nullptr, TkrBaseFulltextCursorEngine::CreateFor(nullptr, nullptr));
    TkrBaseCustomDescriptor& custom = d.CustomDescsDescriptor().AddCustom(u"RefIntegrity");
    ExpectRaises<EkrBaseRefIntegrityEngineException>(
        DBIERR_KR_UNSUPSUBENGINE, u"Unknown RefIntegrity engine: \"TkrBaseCustomEngine\"",
        [&] { TkrBaseRefIntegrityEngine::CreateFor(&custom, nullptr); });
}

// ---- auto-increment ----

class AutoIncTest : public NamedStreamsTest {
  protected:
    // The access is kept in the fixture because the returned engine goes on using it after this
    // method returns. Another call replaces it and destroys the old one, so an engine from an
    // earlier call must not be used after that.
    std::unique_ptr<TkrBaseAutoIncEngine> Engine(TkrBaseFile* aFile, TkrBaseAutoIncDescriptor* aDescriptor,
                                                 TkrBaseTransaction* aTransaction) {
        Access = std::make_unique<TkrBlockAccess>(aFile, nullptr, u"", 0);
        TkrBlockAccess* files[] = {Access.get()};
        return TkrBaseAutoIncEngine::CreateEngine(aDescriptor, files, aTransaction);
    }
    std::unique_ptr<TkrBlockAccess> Access;
};

TEST_F(AutoIncTest, ValuesFollowTheInitialValueAndStep) {
    struct Case {
        uint32_t Initial, Step;
        std::vector<uint32_t> Values;
    } const cases[] = {
        {1, 1, {1, 2, 3}}, {0, 1, {0, 1}}, {100, 10, {100, 110, 120}}, {0xFFFFFFFF, 1, {0xFFFFFFFF}}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        TkrDataDictionary d;
        auto& descriptor = static_cast<TkrAdvAutoIncDescriptor&>(
            d.AddAutoIncDescriptor(&TkrAdvAutoIncDescriptor::ClassInfo));
        descriptor.SetInitialValue(c.Initial);
        descriptor.SetStep(c.Step);
        const std::string name = "auto" + std::to_string(n++) + ".kr";
        TkrBaseFile* file = CreateTable(name.c_str());
        Committed([&](TkrBaseTransaction* t) {
            auto engine = Engine(file, &descriptor, t);
            // A new counter holds one step less than the initial value, since the next value is
            // the stored one plus the step: for 100 and 10 it holds 90 and first gives 100.
            EXPECT_EQ(c.Initial - c.Step, engine->ReadAutoIncValue(t));
        });
        file = Reopen(file, name.c_str());
        // Created without a transaction, the engine has to find the stored counter of the reopened
        // file and go on from it.
        auto engine = Engine(file, &descriptor, nullptr);
        std::vector<uint32_t> values;
        Committed([&](TkrBaseTransaction* t) {
            for (size_t i = 0; i < c.Values.size(); ++i) values.push_back(engine->NextAutoIncValue(t));
        });
        EXPECT_EQ(c.Values, values);
    }
}

TEST_F(AutoIncTest, OverflowGives9731AndARollbackGivesValuesBack) {
    TkrDataDictionary d;
    TkrBaseAutoIncDescriptor& descriptor = d.AddAutoIncDescriptor();
    TkrBaseFile* file = CreateTable("overflow.kr");
    // This engine is dropped at once; it is created only so that its counter exists in the file
    // before the engine below looks it up.
    Committed([&](TkrBaseTransaction* t) { Engine(file, &descriptor, t); });
    auto engine = Engine(file, &descriptor, nullptr);
    {
        // Both values are drawn and rolled back, and the same engine object then gives 1 again, so
        // the counter lives in the transaction's blocks and not in the engine.
        TestTransaction t(Bm.get());
        EXPECT_EQ(1u, engine->NextAutoIncValue(&t));
        EXPECT_EQ(2u, engine->NextAutoIncValue(&t));
        t.Rollback();
    }
    Committed([&](TkrBaseTransaction* t) {
        EXPECT_EQ(1u, engine->NextAutoIncValue(t));
        // At the maximum the next value raises 9731 instead of wrapping to 0, and the stored value
        // stays as it was. The same stored value is accepted in the previous test when the initial
        // value is 0, so it does not mean a full counter in every case.
        engine->SetAutoIncValue(t, 0xFFFFFFFF);
        ExpectRaises<EkrBaseAutoIncEngineException>(DBIERR_MAXVALERR,
                                                    u"Maximum AutoInc value has been reached",
                                                    [&] { engine->NextAutoIncValue(t); });
        EXPECT_EQ(0xFFFFFFFFu, engine->ReadAutoIncValue(t));
    });
    // A table without an auto-increment descriptor has no engine, and null is the normal answer
    // rather than an error.
    EXPECT_EQ(nullptr, Engine(file, nullptr, nullptr));
}

}  // namespace
}  // namespace kr::test
