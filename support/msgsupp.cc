#include "stdhdrs.h"

#include "msgsupp.h"

// Rows: severity, argument count, generic, sub-code.
#define SUPP(sev, args, gen, sub) ErrorId::MakeCode(sev, args, gen, ES_SUPP, sub)

// clang-format off
const ErrorId MsgSupp::NoTransVar  = {SUPP(E_WARN, 2, 0x04, 1), "No Translation for parameter '%arg%' value '%value%'!"};
const ErrorId MsgSupp::InvalidDate = {SUPP(E_FAILED, 1, 0x01, 2), "Invalid date '%date%'."};
const ErrorId MsgSupp::TooMany     = {SUPP(E_FATAL, 0, 0x21, 3), "Too many options on command!"};
const ErrorId MsgSupp::Invalid     = {SUPP(E_FAILED, 1, 0x01, 4), "Invalid option: -%option%."};
const ErrorId MsgSupp::NeedsArg    = {SUPP(E_FAILED, 1, 0x01, 5), "Option: -%option% needs argument."};
const ErrorId MsgSupp::ExtraArg    = {SUPP(E_FAILED, 0, 0x01, 6), "Unexpected arguments."};
const ErrorId MsgSupp::WrongArg    = {SUPP(E_FAILED, 0, 0x01, 7), "Missing/wrong number of arguments."};
const ErrorId MsgSupp::Usage       = {SUPP(E_FAILED, 1, 0x01, 8), "Usage: %text%"};
const ErrorId MsgSupp::NoParm      = {SUPP(E_FATAL, 1, 0x21, 9), "Required parameter '%arg%' not set!"};
const ErrorId MsgSupp::NoUnixReg   = {SUPP(E_WARN, 0, 0x00, 10), "Can't set registry on UNIX."};
const ErrorId MsgSupp::HidesVar    = {SUPP(E_WARN, 1, 0x00, 11), "Warning: environment variable hides registry definition of %name%."};
const ErrorId MsgSupp::NoZQConfig  = {SUPP(E_WARN, 0, 0x00, 12), "Can't save in config if ZQCONFIG not set."};
const ErrorId MsgSupp::PartialChar = {SUPP(E_INFO, 0, 0x04, 13), "Partial character in translation"};
const ErrorId MsgSupp::NoTrans     = {SUPP(E_WARN, 0, 0x04, 14), "Translation of file content failed"};
const ErrorId MsgSupp::BadOS       = {SUPP(E_FATAL, 1, 0x21, 15), "Don't know how to translate paths for OS '%arg%'!"};
const ErrorId MsgSupp::Deflate     = {SUPP(E_FATAL, 0, 0x21, 16), "Deflate failed!"};
const ErrorId MsgSupp::DeflateEnd  = {SUPP(E_FATAL, 0, 0x21, 17), "DeflateEnd failed!"};
const ErrorId MsgSupp::DeflateInit = {SUPP(E_FATAL, 0, 0x21, 18), "DeflateInit failed!"};
const ErrorId MsgSupp::Inflate     = {SUPP(E_FATAL, 0, 0x21, 19), "Inflate failed!"};
const ErrorId MsgSupp::InflateInit = {SUPP(E_FATAL, 0, 0x21, 20), "InflateInit failed!"};
const ErrorId MsgSupp::MagicHeader = {SUPP(E_FATAL, 0, 0x21, 21), "Gzip magic header wrong!"};
const ErrorId MsgSupp::ConfigNotFile = {SUPP(E_FATAL, 1, 0x21, 22), "Configuration file %file% is not a regular file."};
const ErrorId MsgSupp::ConfigTooBig  = {SUPP(E_FATAL, 2, 0x21, 23), "Configuration file %file% is larger than %max% MiB."};
const ErrorId MsgSupp::NotRegularFile = {SUPP(E_FATAL, 1, 0x21, 24), "%file% is not a regular file."};
const ErrorId MsgSupp::FileLinked     = {SUPP(E_FATAL, 1, 0x21, 25), "%file% is a symbolic link; it is not followed."};
const ErrorId MsgSupp::FileNotPrivate = {SUPP(E_FATAL, 1, 0x21, 26), "%file% belongs to another user or others may write to it; it is not used."};
const ErrorId MsgSupp::ConfigSkipped  = {SUPP(E_WARN, 1, 0x00, 27), "Warning: configuration file %file% skipped: it belongs to another user or others may write to it."};
// clang-format on
