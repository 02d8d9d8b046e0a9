// The table of connection settings; see clientsettings.h.

#include "stdhdrs.h"

#include "clientsettings.h"

static const ClientSetting settings[] = {
    {CS_CHARSET, "charset", "ZQCHARSET", "none", "the character set of the server's texts",
     CSF_DEFINABLE | CSF_AT_INIT},
    {CS_CLIENT, "client", "ZQCLIENT", "the host name up to its first dot",
     "the workspace commands run in", CSF_DEFINABLE},
    {CS_CWD, "cwd", "", "the working directory",
     "the directory sent with every command, where the configuration file is looked for",
     CSF_RESTARTS_CONFIG},
    {CS_HOST, "host", "ZQHOST", "this machine's name", "the host name sent with every command",
     CSF_DEFINABLE},
    {CS_LANGUAGE, "language", "ZQLANGUAGE", "none", "the language of the server's messages",
     CSF_DEFINABLE},
    {CS_OS, "os", "", "this system's name", "the operating system sent with every command",
     CSF_HOST_ONLY},
    {CS_PASSWORD, "password", "ZQPASSWD", "none", "the password of the user",
     CSF_DEFINABLE | CSF_SECRET | CSF_RESETS_PIPELINE},
    {CS_PORT, "port", "ZQPORT", "localhost:1666",
     "the server: host:port, tls:host:port, or rsh:command", CSF_DEFINABLE | CSF_AT_INIT},
    {CS_USER, "user", "ZQUSER", "the login name", "the user commands run as",
     CSF_DEFINABLE | CSF_RESETS_PIPELINE},
    {CS_TLSCA, "tls_ca", "ZQTLSCA", "the system's store",
     "the PEM file of the authorities a tls: server's certificate must chain to", CSF_AT_INIT},
    {CS_TIMEOUT, "timeout", "ZQTIMEOUT", "0, no limit", "seconds to wait for the server",
     CSF_AT_INIT},
};
static_assert(sizeof settings / sizeof settings[0] == CS_COUNT, "a row for every setting");

static const ClientSetting processSettings[] = {
    {CS_COUNT, "debug", "ZQDEBUG", "none", "debug levels, such as rpc=3,net=1", 0},
    {CS_COUNT, "config", "ZQCONFIG", "none",
     "the name of the configuration file, looked for from the working directory upwards", 0},
    {CS_COUNT, nullptr, nullptr, nullptr, nullptr, 0},
};

const ClientSetting *ClientSettings()
{
    return settings;
}

const ClientSetting *ProcessSettings()
{
    return processSettings;
}

const ClientSetting *FindClientSetting(const char *key)
{
    if (!key || !*key)
        return nullptr;
    for (const ClientSetting &s : settings)
        if (!strcmp(s.name, key) || !strcmp(s.variable, key))
            return &s;
    for (const ClientSetting *s = processSettings; s->name; ++s)
        if (!strcmp(s->name, key) || !strcmp(s->variable, key))
            return s;
    return nullptr;
}
