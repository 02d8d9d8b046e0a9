// The TLS library's functions as the TLS layer (nettls.cc) calls them:
// through slots filled when TLS is first wanted (support/libload.h), so that
// a program that never speaks TLS never loads the library, nor pays at its
// start for binding the library's thousands of symbols.
//
// Included after the library's own headers, this maps each name the layer
// calls onto its slot, so the code calls the functions by their names (the
// library's macros expand to these names too). A function the layer starts
// to call must be added to the list; the link fails until it is, as the
// kit no longer links the library. The library's inline helpers must not be
// called: they call the library directly (OPENSSL_sk_num stands for
// sk_TYPE_num). LoadTls must have succeeded before any of them is called.
#pragma once

#include <openssl/opensslv.h>

class Error;

// The library, by the name of the version the kit was built against.
#define KS_TLS_LIBRARY "libssl.so." OPENSSL_MSTR(OPENSSL_VERSION_MAJOR)

#define KS_TLS_FUNCTIONS(X) \
    X(ASN1_STRING_get0_data) \
    X(ASN1_STRING_length) \
    X(BIO_clear_flags) \
    X(BIO_get_data) \
    X(BIO_get_new_index) \
    X(BIO_meth_new) \
    X(BIO_meth_set_ctrl) \
    X(BIO_meth_set_read) \
    X(BIO_meth_set_write) \
    X(BIO_new) \
    X(BIO_set_data) \
    X(BIO_set_init) \
    X(ERR_clear_error) \
    X(ERR_peek_error) \
    X(ERR_reason_error_string) \
    X(GENERAL_NAMES_free) \
    X(OPENSSL_sk_num) \
    X(OPENSSL_sk_value) \
    X(SSL_CIPHER_get_name) \
    X(SSL_CTX_check_private_key) \
    X(SSL_CTX_ctrl) \
    X(SSL_CTX_free) \
    X(SSL_CTX_load_verify_locations) \
    X(SSL_CTX_new) \
    X(SSL_CTX_set_cipher_list) \
    X(SSL_CTX_set_default_passwd_cb) \
    X(SSL_CTX_set_default_verify_paths) \
    X(SSL_CTX_set_num_tickets) \
    X(SSL_CTX_set_options) \
    X(SSL_CTX_set_verify) \
    X(SSL_CTX_use_PrivateKey_file) \
    X(SSL_CTX_use_certificate_chain_file) \
    X(SSL_ctrl) \
    X(SSL_do_handshake) \
    X(SSL_free) \
    X(SSL_get0_param) \
    X(SSL_get0_peer_certificate) \
    X(SSL_get_current_cipher) \
    X(SSL_get_error) \
    X(SSL_get_ex_data) \
    X(SSL_get_ex_data_X509_STORE_CTX_idx) \
    X(SSL_get_version) \
    X(SSL_new) \
    X(SSL_pending) \
    X(SSL_read) \
    X(SSL_set1_host) \
    X(SSL_set_accept_state) \
    X(SSL_set_bio) \
    X(SSL_set_connect_state) \
    X(SSL_set_ex_data) \
    X(SSL_set_hostflags) \
    X(SSL_set_verify) \
    X(SSL_shutdown) \
    X(SSL_write) \
    X(TLS_client_method) \
    X(TLS_server_method) \
    X(X509_NAME_ENTRY_get_data) \
    X(X509_NAME_get_entry) \
    X(X509_NAME_get_index_by_NID) \
    X(X509_STORE_CTX_get0_cert) \
    X(X509_STORE_CTX_get_error) \
    X(X509_STORE_CTX_get_ex_data) \
    X(X509_VERIFY_PARAM_set1_ip_asc) \
    X(X509_get_ext_d2i) \
    X(X509_get_subject_name) \
    X(X509_verify_cert_error_string)

struct KsTlsFunctions
{
#define KS_TLS_SLOT(f) decltype(&::f) f;
    KS_TLS_FUNCTIONS(KS_TLS_SLOT)
#undef KS_TLS_SLOT
};

extern KsTlsFunctions ksTls;

// Loads the library and fills ksTls, once for the process; false, with
// MsgRpc::Tls naming what failed in `e`, when it cannot be loaded.
bool LoadTls(Error *e);

#define ASN1_STRING_get0_data (ksTls.ASN1_STRING_get0_data)
#define ASN1_STRING_length (ksTls.ASN1_STRING_length)
#define BIO_clear_flags (ksTls.BIO_clear_flags)
#define BIO_get_data (ksTls.BIO_get_data)
#define BIO_get_new_index (ksTls.BIO_get_new_index)
#define BIO_meth_new (ksTls.BIO_meth_new)
#define BIO_meth_set_ctrl (ksTls.BIO_meth_set_ctrl)
#define BIO_meth_set_read (ksTls.BIO_meth_set_read)
#define BIO_meth_set_write (ksTls.BIO_meth_set_write)
#define BIO_new (ksTls.BIO_new)
#define BIO_set_data (ksTls.BIO_set_data)
#define BIO_set_init (ksTls.BIO_set_init)
#define ERR_clear_error (ksTls.ERR_clear_error)
#define ERR_peek_error (ksTls.ERR_peek_error)
#define ERR_reason_error_string (ksTls.ERR_reason_error_string)
#define GENERAL_NAMES_free (ksTls.GENERAL_NAMES_free)
#define OPENSSL_sk_num (ksTls.OPENSSL_sk_num)
#define OPENSSL_sk_value (ksTls.OPENSSL_sk_value)
#define SSL_CIPHER_get_name (ksTls.SSL_CIPHER_get_name)
#define SSL_CTX_check_private_key (ksTls.SSL_CTX_check_private_key)
#define SSL_CTX_ctrl (ksTls.SSL_CTX_ctrl)
#define SSL_CTX_free (ksTls.SSL_CTX_free)
#define SSL_CTX_load_verify_locations (ksTls.SSL_CTX_load_verify_locations)
#define SSL_CTX_new (ksTls.SSL_CTX_new)
#define SSL_CTX_set_cipher_list (ksTls.SSL_CTX_set_cipher_list)
#define SSL_CTX_set_default_passwd_cb (ksTls.SSL_CTX_set_default_passwd_cb)
#define SSL_CTX_set_default_verify_paths (ksTls.SSL_CTX_set_default_verify_paths)
#define SSL_CTX_set_num_tickets (ksTls.SSL_CTX_set_num_tickets)
#define SSL_CTX_set_options (ksTls.SSL_CTX_set_options)
#define SSL_CTX_set_verify (ksTls.SSL_CTX_set_verify)
#define SSL_CTX_use_PrivateKey_file (ksTls.SSL_CTX_use_PrivateKey_file)
#define SSL_CTX_use_certificate_chain_file (ksTls.SSL_CTX_use_certificate_chain_file)
#define SSL_ctrl (ksTls.SSL_ctrl)
#define SSL_do_handshake (ksTls.SSL_do_handshake)
#define SSL_free (ksTls.SSL_free)
#define SSL_get0_param (ksTls.SSL_get0_param)
#define SSL_get0_peer_certificate (ksTls.SSL_get0_peer_certificate)
#define SSL_get_current_cipher (ksTls.SSL_get_current_cipher)
#define SSL_get_error (ksTls.SSL_get_error)
#define SSL_get_ex_data (ksTls.SSL_get_ex_data)
#define SSL_get_ex_data_X509_STORE_CTX_idx (ksTls.SSL_get_ex_data_X509_STORE_CTX_idx)
#define SSL_get_version (ksTls.SSL_get_version)
#define SSL_new (ksTls.SSL_new)
#define SSL_pending (ksTls.SSL_pending)
#define SSL_read (ksTls.SSL_read)
#define SSL_set1_host (ksTls.SSL_set1_host)
#define SSL_set_accept_state (ksTls.SSL_set_accept_state)
#define SSL_set_bio (ksTls.SSL_set_bio)
#define SSL_set_connect_state (ksTls.SSL_set_connect_state)
#define SSL_set_ex_data (ksTls.SSL_set_ex_data)
#define SSL_set_hostflags (ksTls.SSL_set_hostflags)
#define SSL_set_verify (ksTls.SSL_set_verify)
#define SSL_shutdown (ksTls.SSL_shutdown)
#define SSL_write (ksTls.SSL_write)
#define TLS_client_method (ksTls.TLS_client_method)
#define TLS_server_method (ksTls.TLS_server_method)
#define X509_NAME_ENTRY_get_data (ksTls.X509_NAME_ENTRY_get_data)
#define X509_NAME_get_entry (ksTls.X509_NAME_get_entry)
#define X509_NAME_get_index_by_NID (ksTls.X509_NAME_get_index_by_NID)
#define X509_STORE_CTX_get0_cert (ksTls.X509_STORE_CTX_get0_cert)
#define X509_STORE_CTX_get_error (ksTls.X509_STORE_CTX_get_error)
#define X509_STORE_CTX_get_ex_data (ksTls.X509_STORE_CTX_get_ex_data)
#define X509_VERIFY_PARAM_set1_ip_asc (ksTls.X509_VERIFY_PARAM_set1_ip_asc)
#define X509_get_ext_d2i (ksTls.X509_get_ext_d2i)
#define X509_get_subject_name (ksTls.X509_get_subject_name)
#define X509_verify_cert_error_string (ksTls.X509_verify_cert_error_string)
