/*
 * Checks the storage-engine descriptors inside a real data dictionary: how file numbers follow the
 * files list, what older stream versions look like and how they load, and how chains of heap
 * descriptors survive a save and load and compare. Streams of old versions are written value by
 * value and then loaded, so the expected layout is spelled out here and not taken from the saving
 * code. Refusals are checked by error code, in places with a look at the state that must have
 * stayed as it was.
 */
#include "engine/dictionary/storage_engine_descriptors.h"

#include <gtest/gtest.h>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/dictionary_stream_test_support.h"

namespace kr {
namespace {

using namespace testing;

// An item header of version 1 (no ID, no constraint name), as written for peers below 20000.
void WriteOldHeader(TkrWriter& aWriter) {
    // The empty list still needs both of its markers, since the body of the descriptor follows
    // right after the end marker.
    aWriter.WriteInteger(1);
    aWriter.WriteListBegin();
    aWriter.WriteListEnd();
}

TEST(StorageEngineDescriptors, FileNumbersFollowTheFiles) {
    TkrDataDictionary d;
    TkrFilesDescriptor& files = d.FilesDescriptor();
    // A new dictionary already has a file 0, so BLB becomes file 1, IDX file 2 and DAT file 3,
    // four files in all.
    files.AddFile(u"BLB", krbs4k, u"");
    files.AddFile(u"IDX", krbs4k, u"");
    files.AddFile(u"DAT", krbs4k, u"");
    d.AddBlobDescriptor().SetFileNumber(1);
    d.AddRecordDescriptor().SetFileNumber(3);
    d.AddAutoIncDescriptor().SetFileNumber(2);

    // Removing file 2 is refused by the auto-increment counter that lives there, before anything changes.
    EXPECT_TRUE(
        testing::Contains(testing::MessageOf([&] { files.RemoveFile(2); }),
                          u"Cannot remove file 2 because it is still referenced by an autoinc engine"));
    EXPECT_EQ(files.FileCount(), 4);
    // With the counter on file 0 nothing uses file 2 any more. Its removal moves DAT from 3 to 2
    // and leaves BLB, which lies below it, on 1.
    d.AutoIncDescriptor()->SetFileNumber(0);
    files.RemoveFile(2);
    EXPECT_EQ(d.RecordDescriptor()->FileNumber(), 2);
    EXPECT_EQ(d.BlobDescriptor()->FileNumber(), 1);
    // The new file takes number 1 and pushes the ones from there up: BLB goes from 1 to 2, DAT
    // from 2 to 3, and file 0 stays.
    files.InsertFileAt(1, u"NEW", krbs4k, u"");
    EXPECT_EQ(d.RecordDescriptor()->FileNumber(), 3);
    EXPECT_EQ(d.BlobDescriptor()->FileNumber(), 2);
    EXPECT_EQ(d.AutoIncDescriptor()->FileNumber(), 0);
    // DAT goes from 3 to 1, and the two files it passes move up by one, so BLB goes from 2 to 3.
    // The record and BLOB descriptors must follow both kinds of shift.
    files.MoveFile(3, 1);
    EXPECT_EQ(d.RecordDescriptor()->FileNumber(), 1);
    EXPECT_EQ(d.BlobDescriptor()->FileNumber(), 3);
    EXPECT_EQ(ErrorCodeOf([&] { files.RemoveFile(3); }), 15502u);
    EXPECT_EQ(ErrorCodeOf([&] { files.RemoveFile(1); }), 15502u);

    // A number beyond the files is refused and the old one stays.
    EXPECT_EQ(ErrorCodeOf([&] { d.BlobDescriptor()->SetFileNumber(4); }), 9999u);
    EXPECT_EQ(d.BlobDescriptor()->FileNumber(), 3);
}

TEST(StorageEngineDescriptors, BodiesForOldPeersAndOldVersions) {
    TkrDataDictionary d;
    d.FilesDescriptor().AddFile(u"DAT", krbs4k, u"");
    TkrBaseRecordDescriptor& record = d.AddRecordDescriptor();
    record.SetFileNumber(1);
    // Peers below 20000: version 1 without the file number, read back on file 0.
    const Bytes old = SaveItem(record, 19999);
    EXPECT_EQ(old, WrittenBytes([](TkrWriter& w) {
                  WriteOldHeader(w);
                  w.WriteInteger(1);
                  w.WriteString(u"kr1xDefault");
              }));
    TkrBaseRecordDescriptor fresh(&d, "Record");
    LoadItem(fresh, old);
    EXPECT_EQ(fresh.FileNumber(), 0);
    // Loading into the same descriptor again replaces the 0 left by the old stream with the saved
    // number 1.
    LoadItem(fresh, SaveItem(record, krEngineVersion));
    EXPECT_EQ(fresh.FileNumber(), 1);
    EXPECT_TRUE(fresh.IsEqual(record));

    // A heap record of version 1 without a heap gets a default one; of version 3 it stays without one
    // until the check adds it.
    auto heapRecord = [](int32_t aVersion) {
        // The base record body, a version and the engine name, comes before the heap record's own
        // version. From version 3 on a second flag follows the first.
        return WrittenBytes([&](TkrWriter& w) {
            WriteOldHeader(w);
            w.WriteInteger(1);
            w.WriteString(u"Variable");
            w.WriteInteger(aVersion);
            w.WriteBoolean(false);
            if (aVersion >= 3) w.WriteBoolean(false);
        });
    };
    TkrHeapRecordDescriptor v1(&d, "Record");
    LoadItem(v1, heapRecord(1));
    ASSERT_NE(v1.HeapDescriptor(), nullptr);
    EXPECT_EQ(v1.RecordEngine(), u"Variable");
    TkrHeapRecordDescriptor v3(&d, "Record");
    LoadItem(v3, heapRecord(3));
    EXPECT_EQ(v3.HeapDescriptor(), nullptr);
    // The check fills in the whole chain, the heap and the block heap inside it, not just the
    // first missing level.
    v3.CheckValid(false);
    ASSERT_NE(v3.HeapDescriptor(), nullptr);
    EXPECT_NE(v3.HeapDescriptor()->BlockHeapDescriptor(), nullptr);

    // An advanced counter of version 1 stored the value before the first one.
    TkrAdvAutoIncDescriptor counter(&d, "AutoInc");
    LoadItem(counter, WrittenBytes([](TkrWriter& w) {
                 WriteOldHeader(w);
                 w.WriteInteger(1);
                 w.WriteString(u"kr1xDefault");
                 w.WriteInteger(0);
                 w.WriteInteger(1);
                 w.WriteInteger(10);
                 w.WriteInteger(5);
             }));
    // The stream holds 10 with a step of 5, so the first value to hand out is 10 + 5 = 15.
    EXPECT_EQ(counter.InitialValue(), 15u);
    EXPECT_EQ(counter.Step(), 5u);
    EXPECT_EQ(ErrorCodeOf([&] { counter.SetStep(0); }), 9986u);

    // Versions nobody wrote.
    TkrBaseStreamDescriptor stream(&d, "Stream");
    EXPECT_EQ(ErrorCodeOf([&] {
                  LoadItem(stream, WrittenBytes([](TkrWriter& w) {
                               WriteOldHeader(w);
                               w.WriteInteger(2);
                               w.WriteString(u"kr1xDefault");
                           }));
              }),
              15498u);
    // Version 4 lies one above the version 3 that loaded earlier.
    EXPECT_EQ(ErrorCodeOf([&] { LoadItem(v3, heapRecord(4)); }), 15498u);
}

TEST(StorageEngineDescriptors, HeapChainsRoundTripAndCompare) {
    TkrDataDictionary d;
    // The cast holds because the class passed in is the one the new descriptor is created from.
    auto& record =
        static_cast<TkrHeapRecordDescriptor&>(d.AddRecordDescriptor(&TkrHeapRecordDescriptor::ClassInfo));
    record.SetRecordEngine(u"Variable");
    record.AddHeapDescriptor().AddBlockHeapDescriptor().SetBlockHeapEngine(u"Blocks");
    record.AddRecordCompressionDescriptor();
    EXPECT_EQ(record.RecordCompressionDescriptor()->RecordCompressionEngine(), u"Smart");

    TkrHeapRecordDescriptor copy(&d, "Record");
    LoadItem(copy, SaveItem(record, krEngineVersion));
    EXPECT_TRUE(copy.IsEqual(record));
    copy.SetRecordEngine(u"VARIABLE");  // engine names compare without regard to case
    EXPECT_TRUE(copy.IsEqual(record));
    // A difference in the innermost descriptor must reach the comparison of the records.
    copy.HeapDescriptor()->BlockHeapDescriptor()->SetBlockHeapEngine(u"Other");
    EXPECT_FALSE(copy.IsEqual(record));
    // A missing block heap on one side also counts as a difference.
    copy.HeapDescriptor()->RemoveBlockHeapDescriptor();
    EXPECT_FALSE(copy.IsEqual(record));

    // The heap's own engine name and the compression are settings too; an unknown heap class is refused.
    TkrHeapBlobDescriptor blob(&d, "Blob");
    blob.AddHeapDescriptor().SetHeapEngine(u"Mine");
    TkrHeapBlobDescriptor blobCopy(&d, "Blob");
    LoadItem(blobCopy, SaveItem(blob, krEngineVersion));
    EXPECT_EQ(blobCopy.HeapDescriptor()->HeapEngine(), u"Mine");
    Bytes bytes = SaveItem(blob, krEngineVersion);
    // The replacement has the same length as the original name, so only the class name changes and
    // the rest of the stream still reads as before.
    bytes = testing::ReplaceBytes(bytes, testing::AsciiBytes("TkrBaseHeapDescriptor"),
                                  testing::AsciiBytes("TkrBaseHeapXescriptor"));
    EXPECT_EQ(ErrorCodeOf([&] { LoadItem(blobCopy, bytes); }), 15499u);

    // The dictionary is switched once, and descriptors nested below it refuse changes from then
    // on.
    d.MakeReadOnly();
    EXPECT_EQ(ErrorCodeOf([&] { record.HeapDescriptor()->SetHeapEngine(u"x"); }), 15500u);
    EXPECT_EQ(ErrorCodeOf([&] { record.RemoveRecordCompressionDescriptor(); }), 15500u);
}

}  // namespace
}  // namespace kr
