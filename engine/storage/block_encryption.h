#pragma once
// Block encryption of table files. A file's header names its encryption engine; the engine registered
// under that name is built over the header's encryption area and the caller's passwords, and from then
// on every block but block 0 passes through it on its way to and from the disk.
//
// Two registries, chosen by the file's for-server flag (0: user tables, 1: the server's own files), map
// engine names (compared without regard to case) to classes by priority. The Blowfish/RC4 engine is
// registered in both as "kr1xDefault", in a user and a server variant that differ only in their default
// key: the key of tables made without a password, a setting of the installation.
//
// Enciphered block of B bytes: bytes 0 .. B-17 the whole block as its owner wrote it, enciphered; then the
// IV words L and R (4 bytes each) and the 8-byte MAC of the block's message.
// Header area (48 bytes in block 0): salt (16), IV words L and R of the key message (4 + 4), the table's
// data key enciphered under salt and password (16), the key message's MAC (8).
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/cipher_blowfish_rc4.h"
#include "engine/foundation/objects.h"
#include "engine/foundation/thread_safe_stack.h"

namespace kr {

class TkrBaseEncryptionEngine;

// Passwords as the caller gives them (a table may be opened with any of several).
using TkrPasswords = std::span<const std::u16string>;
// The header's encryption area; empty for files whose header has none (version 1).
using TkrEncryptionHeader = std::span<uint8_t>;

// The class of an encryption engine: construction, the class functions and registration.
class TkrEncryptionEngineClass {
  public:
    virtual ~TkrEncryptionEngineClass() = default;
    virtual std::u16string_view ClassName() const = 0;
    // Constructs (and keys) an engine; failures raise.
    virtual std::unique_ptr<TkrBaseEncryptionEngine> Create(std::u16string_view aName,
                                                            TkrPasswords aPasswords,
                                                            TkrEncryptionHeader aHeader, bool aCreating,
                                                            bool aForServer) const = 0;
    // Constructs an engine into aEngine and answers 0, or answers the error code of the failure (its
    // text set for the thread with krSetMessage) and leaves aEngine empty.
    virtual uint32_t BuildEngine(std::u16string_view aName, TkrPasswords aPasswords,
                                 TkrEncryptionHeader aHeader, bool aCreating, bool aForServer,
                                 std::unique_ptr<TkrBaseEncryptionEngine>& aEngine) const;
    // Bytes reserved at the end of every block of aBlockSize bytes, and in block 0's header.
    virtual uint32_t beeReservedSpacePerBlock(uint32_t aBlockSize) const;
    virtual uint32_t beeReservedHeaderSpace() const;
    virtual uint32_t beeChecksumSize() const;

    // Adds the class under aName in the registry chosen by aForServer; the same priority twice under one
    // name raises the string-list duplicates error.
    void Register(std::u16string_view aName, bool aForServer, uint32_t aPriority) const;
    // Removes the class from every name of both registries.
    void Unregister() const;
};
using TkrBaseEncryptionEngineClass = const TkrEncryptionEngineClass*;

class TkrBaseEncryptionEngine : public TkrObject {
  public:
    virtual TkrBaseEncryptionEngineClass ClassType() const = 0;

    // Enciphers aBlockLen bytes of aBlockIn into aBlockOut; aRandomizer is the block's byte offset.
    virtual void CodeBlock(const void* aBlockIn, void* aBlockOut, uint32_t aBlockLen,
                           uint64_t aRandomizer) = 0;
    // Deciphers a block in place.
    virtual void DecodeBlock(void* aBlock, uint32_t aBlockLen, uint64_t aRandomizer) = 0;
    // For engines that keep a table checksum in block 0 (none does): the base raises an assertion failure.
    virtual void beeAddChecksumForBlock(const void* aBlock, uint32_t aBlockLen, uint64_t aRandomizer,
                                        std::vector<uint8_t>& aChecksum);
    virtual void beeAddChecksumForCookie(const std::vector<uint8_t>& aCookie, uint64_t aRandomizer,
                                         std::vector<uint8_t>& aChecksum);
    // The block file's entry points; aRandomizer is the block number.
    virtual void CodeBlockEx(const void* aBlockIn, void* aBlockOut, uint32_t aBlockLen, uint32_t aRandomizer,
                             std::vector<uint8_t>& aCookie, std::vector<uint8_t>& aChecksum);
    virtual void DecodeBlockEx(void* aBlock, uint32_t aBlockLen, uint32_t aRandomizer,
                               std::vector<uint8_t>& aCookie);
    // Block 0 instead of CodeBlockEx and DecodeBlockEx: nothing in the base.
    virtual void UpdateHeaderChecksum(void* aBlock, uint32_t aBlockLen);
    virtual void VerifyHeaderChecksum(void* aBlock, uint32_t aBlockLen);
    // 0 when the passwords admit the caller to the open table, else an error code.
    virtual uint32_t AuthenticatePassword(TkrPasswords aPasswords);
    // The password the table was opened or created with; empty when none.
    virtual std::u16string ExtractPassword();
    // Gives the table a new password (the base raises 12289).
    virtual void ChangePassword(TkrEncryptionHeader aHeader, std::u16string_view aNewPassword);

    // Registries (the built-in engines are registered before the first lookup).
    // Builds the engine registered under aName: 0, or the error code (15503 for an unknown name, with
    // its text set for the thread) and no engine.
    static uint32_t CreateEngine(std::u16string_view aName, TkrPasswords aPasswords,
                                 TkrEncryptionHeader aHeader, bool aCreating, bool aForServer,
                                 std::unique_ptr<TkrBaseEncryptionEngine>& aEngine);
    static bool HasEngine(std::u16string_view aName, bool aForServer);
    // "" (no encryption) first, then every registered name in order.
    static std::vector<std::u16string> GetRegisteredEngines(bool aForServer);
    // 0 for an empty name; an unknown name raises 15503.
    static uint32_t ReservedHeaderSpace(std::u16string_view aEngine, bool aForServer);
    static uint32_t ReservedSpacePerBlock(std::u16string_view aEngine, bool aForServer, uint32_t aBlockSize);
};

class TkrBlowfishRC4EncryptionEngine;

// A cipher that knows its engine: keyed with the engine's block key; it goes back to the engine's cache
// after each block operation.
class TkrOwnedBlowFishRC4 : public TkrBlowFishRC4 {
  public:
    explicit TkrOwnedBlowFishRC4(const TkrBlowfishRC4EncryptionEngine& aOwner);
    const TkrBlowfishRC4EncryptionEngine& Owner() const { return fOwner; }

  private:
    const TkrBlowfishRC4EncryptionEngine& fOwner;
};

class TkrBlowfishRC4EncryptionEngine : public TkrBaseEncryptionEngine {
  public:
    ~TkrBlowfishRC4EncryptionEngine() override;

    void CodeBlock(const void* aBlockIn, void* aBlockOut, uint32_t aBlockLen, uint64_t aRandomizer) override;
    // A block whose MAC does not match (damage or a wrong key) raises 8962.
    void DecodeBlock(void* aBlock, uint32_t aBlockLen, uint64_t aRandomizer) override;
    uint32_t AuthenticatePassword(TkrPasswords aPasswords) override;
    std::u16string ExtractPassword() override;
    void ChangePassword(TkrEncryptionHeader aHeader, std::u16string_view aNewPassword) override;

    // The variant's default key (64 bytes).
    virtual std::string DefaultKey() const = 0;

    // The default keys of the installation: user tables (aForServer false) and the server's own files.
    // Setting an empty key restores the built-in value; tables made without a password open only with
    // the key they were made with.
    static std::string DefaultKeySetting(bool aForServer);
    static void SetDefaultKeySetting(bool aForServer, std::string_view aKey);

    static constexpr uint32_t kReservedPerBlock = 16;
    static constexpr uint32_t kHeaderSpace = 48;

  protected:
    // Keys the engine from the header area and the passwords (see the class comment); raises 9986 when
    // creating with more than one password, 10015 when no password fits an existing table.
    void Initialize(TkrPasswords aPasswords, TkrEncryptionHeader aHeader, bool aCreating);

  private:
    friend class TkrOwnedBlowFishRC4;

    class CipherLease;

    // Writes salt and data key into the header area enciphered under the key text of aPassword (ANSI).
    void SealHeader(TkrEncryptionHeader aHeader, const std::string* aPassword);

    std::string beeDerivedKey;   // the table's data key (16 bytes)
    std::string beeUsedKey;      // the password that opened or created the table, ANSI; empty for none
    std::string beeBlowfishKey;  // the key of the block cipher
    TkrThreadSafeStack beeBlowfishCache;  // keyed TkrOwnedBlowFishRC4 objects at rest, owned
};

class TkrUserBlowfishRC4EncryptionEngine : public TkrBlowfishRC4EncryptionEngine {
  public:
    TkrUserBlowfishRC4EncryptionEngine(TkrPasswords aPasswords, TkrEncryptionHeader aHeader, bool aCreating);
    static TkrBaseEncryptionEngineClass ClassRef();
    TkrBaseEncryptionEngineClass ClassType() const override { return ClassRef(); }
    std::string DefaultKey() const override { return DefaultKeySetting(false); }
};

class TkrServerBlowfishRC4EncryptionEngine : public TkrBlowfishRC4EncryptionEngine {
  public:
    TkrServerBlowfishRC4EncryptionEngine(TkrPasswords aPasswords, TkrEncryptionHeader aHeader,
                                         bool aCreating);
    static TkrBaseEncryptionEngineClass ClassRef();
    TkrBaseEncryptionEngineClass ClassType() const override { return ClassRef(); }
    std::string DefaultKey() const override { return DefaultKeySetting(true); }
};

// The authenticated engine of new tables built with a password: AES-256 in GCM mode (OpenSSL), registered
// in both registries as "krsAesCcm256", the first name a build with a password looks for.
//
// Enciphered block of B bytes: bytes 0 .. B-29 the block's body, enciphered; then the 12-byte nonce (new
// and random at every write) and the 16-byte tag. The block's byte offset is authenticated with it, so a
// block moved to another place of the file, or a changed byte anywhere, fails with 8962.
// Header area (96 bytes in block 0): format 1 (4), PBKDF2-HMAC-SHA256 iteration count (4), salt (16),
// nonce (12), the table's 32-byte data key enciphered under the key derived from the password's UTF-8
// bytes (or, without a password, from the installation's default key with one iteration) (32), tag (16),
// 12 bytes reserved (zero).
class TkrAesGcmEncryptionEngine : public TkrBaseEncryptionEngine {
  public:
    TkrAesGcmEncryptionEngine(TkrPasswords aPasswords, TkrEncryptionHeader aHeader, bool aCreating,
                              bool aForServer);
    ~TkrAesGcmEncryptionEngine() override;
    static TkrBaseEncryptionEngineClass ClassRef();
    TkrBaseEncryptionEngineClass ClassType() const override { return ClassRef(); }

    void CodeBlock(const void* aBlockIn, void* aBlockOut, uint32_t aBlockLen, uint64_t aRandomizer) override;
    // A block whose tag does not match (damage, a moved block or a wrong key) raises 8962.
    void DecodeBlock(void* aBlock, uint32_t aBlockLen, uint64_t aRandomizer) override;
    uint32_t AuthenticatePassword(TkrPasswords aPasswords) override;
    std::u16string ExtractPassword() override;
    void ChangePassword(TkrEncryptionHeader aHeader, std::u16string_view aNewPassword) override;

    static constexpr uint32_t kReservedPerBlock = 28;
    static constexpr uint32_t kHeaderSpace = 96;
    // Iterations of the password key derivation for new tables and new passwords (a setting of the
    // process; the value used is stored in each table's header).
    static uint32_t PasswordIterations();
    static void SetPasswordIterations(uint32_t aValue);

  private:
    void SealHeader(TkrEncryptionHeader aHeader);

    bool beeForServer;
    std::string beeDataKey;          // 32 bytes
    std::u16string beeUsedPassword;  // empty for none
};

// Registers the engines built into storage ("kr1xDefault" and "krsAesCcm256" in both registries) once
// per process; the registries call it before their first lookup.
void krRegisterBuiltInEncryptionEngines();

}  // namespace kr
