// The cluster's shared secret: the key that every daemon of the cluster holds
// and with which peers prove to each other that they belong to the cluster.
//
// Key file format: the key as hexadecimal text, two digits per byte (upper
// or lower case), between 32 and 128 bytes of key (64 to 256 digits).
// Blanks and line ends before and after the digits are ignored; anything
// else in the file refuses it.  `ClusterKey::generate` writes such a file
// with 32 fresh random bytes and a final newline.
//
// A key file is only used when it is a regular file (a symbolic link is
// refused, not followed), owned by the effective uid of the process, and
// neither readable, writable nor executable by group or others (mode 0600 or
// stricter).  A refusal is logged under D_ALWAYS with the file's name and the
// reason; the key itself never appears in the log.
//
// Tags are HMAC-SHA-256.  The key bytes are wiped when the object goes or is
// cleared.  hmac() and verify() only read the key, so one loaded key may be
// used by several threads at once; load() and clear() must not run while
// other threads use the key.
#pragma once

#include <cstddef>

class ClusterKey {
public:
    static constexpr int MIN_KEY_BYTES = 32;
    static constexpr int MAX_KEY_BYTES = 128;
    static constexpr int GENERATED_KEY_BYTES = 32;
    static constexpr int TAG_BYTES = 32;
    // Largest key file accepted (key digits plus surrounding blanks).
    static constexpr int MAX_FILE_BYTES = 4096;

    ClusterKey();
    ~ClusterKey();
    ClusterKey(const ClusterKey&) = delete;
    ClusterKey& operator=(const ClusterKey&) = delete;

    // Reads the key from the file at path.  Answers 1 when the key is
    // loaded, 0 when the file is refused (logged); after a refusal the
    // object holds no key, whatever it held before.
    int load(const char* path);
    bool loaded() const { return length_ > 0; }
    // Number of key bytes held (0 when none).
    int length() const { return length_; }
    // Wipes and forgets the key.
    void clear();

    // Computes the 32-byte tag of data into tag.  Answers 1, or 0 when no key
    // is loaded (tag is then zeroed).
    int hmac(const void* data, std::size_t len, unsigned char tag[TAG_BYTES]) const;
    // Answers 1 when tag is the tag of data under this key, else 0 (also when
    // no key is loaded).  The comparison takes the same time wherever the
    // tags differ.
    int verify(const void* data, std::size_t len, const unsigned char tag[TAG_BYTES]) const;

    // Writes a new key file at path with GENERATED_KEY_BYTES random bytes,
    // mode 0600.  The file must not exist yet (an existing file or symbolic
    // link is never overwritten).  Answers 1 on success, 0 on failure
    // (logged; a partly written file is removed).
    static int generate(const char* path);

private:
    unsigned char key_[MAX_KEY_BYTES];
    int length_;
};
