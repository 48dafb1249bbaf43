#pragma once
// Message texts of the common units (store, stream window), kept in one
// place as the programs' string resources. The texts are fixed, spelling
// included.

// Store load errors (ECrStoreNodeLoad).
extern const char SCrStoreChunkNotFound[];
extern const char SCrStoreUnsupportedClass[];
extern const char SCrStoreWrongDataOffset[];

// Any write to the read-only stream window (ECrStreamIO).
extern const char SCrStreamReadOnly[];

// Store save errors (ECrStoreNodeSave) and the stream it needs.
extern const char SCrStoreNameTooLong[];
extern const char SCrStoreValueTooLarge[];
extern const char SCrStoreNeedsSeek[];
