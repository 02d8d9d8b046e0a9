// ZQTag: the protocol's vocabulary.  Every name that travels in an RPC
// message -- a function to run, a variable, a user command -- is spelled
// once here, so that both ends of a connection and every dispatch table use
// identical (case-sensitive) names.
//
// The value of each member follows from its name:
//   c_Name  "client-Name"  a callback the server runs on the client
//   p_name  "name"         a built-in protocol function of the RPC layer
//   v_name  "name"         a message variable
//   u_name  "name"         a user command (sent as userPrefix + name)
//   r_name  "name"         a reserved dispatch row
//
// The class has no instances; its members are NUL-terminated constants usable
// as dispatch-row names, dictionary variable names and Rpc::Invoke arguments.
// The RPC layer's own functions and their properties come from zqfuncs.h.
// Names the protocol uses without a member here: "lfmt" and the
// error-marshalling variables, which the support layer below spells.
#pragma once

#include "zqfuncs.h"

class ZQTag
{
public:
    // Client callbacks: functions the server runs on the client ("client-" + name).
    static constexpr char c_Ack[] = "client-Ack";
    static constexpr char c_CheckFile[] = "client-CheckFile";
    static constexpr char c_ChmodFile[] = "client-ChmodFile";
    static constexpr char c_CloseDiff[] = "client-CloseDiff";
    static constexpr char c_CloseFile[] = "client-CloseFile";
    static constexpr char c_CloseMerge[] = "client-CloseMerge";
    static constexpr char c_Crypto[] = "client-Crypto";
    static constexpr char c_DeleteFile[] = "client-DeleteFile";
    static constexpr char c_EditData[] = "client-EditData";
    static constexpr char c_ErrorPause[] = "client-ErrorPause";
    static constexpr char c_FstatInfo[] = "client-FstatInfo";
    static constexpr char c_HandleError[] = "client-HandleError";
    static constexpr char c_InputData[] = "client-InputData";
    static constexpr char c_Message[] = "client-Message";
    static constexpr char c_OpenDiff[] = "client-OpenDiff";
    static constexpr char c_OpenFile[] = "client-OpenFile";
    static constexpr char c_OpenMerge2[] = "client-OpenMerge2";
    static constexpr char c_OpenMerge3[] = "client-OpenMerge3";
    static constexpr char c_OutputBinary[] = "client-OutputBinary";
    static constexpr char c_OutputData[] = "client-OutputData";
    static constexpr char c_OutputError[] = "client-OutputError";
    static constexpr char c_OutputInfo[] = "client-OutputInfo";
    static constexpr char c_OutputText[] = "client-OutputText";
    static constexpr char c_Prompt[] = "client-Prompt";
    static constexpr char c_ScanDir[] = "client-ScanDir";
    static constexpr char c_SendFile[] = "client-SendFile";
    static constexpr char c_SetPassword[] = "client-SetPassword";
    static constexpr char c_WriteDiff[] = "client-WriteDiff";
    static constexpr char c_WriteFile[] = "client-WriteFile";
    static constexpr char c_WriteMerge[] = "client-WriteMerge";

    // Built-in protocol functions of the RPC layer (zqfuncs.h): p_compress1,
    // p_compress2, p_echo, p_exit, p_flush1, p_flush2, p_protocol,
    // p_release, p_release2.
#define KESTRANA_PROTOCOL_NAME(name, keepsControl, expectsNoAnswer) \
    static constexpr char p_##name[] = #name;
    KESTRANA_PROTOCOL_FUNCTIONS(KESTRANA_PROTOCOL_NAME)
#undef KESTRANA_PROTOCOL_NAME

    // What the RPC layer relies on about each of its own functions
    // (zqfuncs.h says what the properties mean), one row per function.
    struct ProtocolFunction
    {
        const char *name;
        int length; // of name, so that a lookup compares most names by length alone
        bool keepsControl;
        bool expectsNoAnswer;
    };
#define KESTRANA_PROTOCOL_ROW(name, keepsControl, expectsNoAnswer) \
    {#name, sizeof(#name) - 1, keepsControl != 0, expectsNoAnswer != 0},
    static constexpr ProtocolFunction protocolFunctions[] = {
        KESTRANA_PROTOCOL_FUNCTIONS(KESTRANA_PROTOCOL_ROW)};
#undef KESTRANA_PROTOCOL_ROW

    // Reserved dispatch rows: what runs for a function no table has, and
    // what a handler's failure goes to.
    static constexpr char r_funcHandler[] = "funcHandler";
    static constexpr char r_errorHandler[] = "errorHandler";

    // Names of message variables.
    static constexpr char v_actionOwner[] = "actionOwner";
    static constexpr char v_action[] = "action";
    static constexpr char v_baseName[] = "baseName";
    static constexpr char v_bits[] = "bits";
    static constexpr char v_change[] = "change";
    static constexpr char v_clientFile[] = "clientFile";
    static constexpr char v_client[] = "client";
    static constexpr char v_cmpfile[] = "cmpfile";
    static constexpr char v_commit[] = "commit";
    static constexpr char v_compare[] = "compare";
    static constexpr char v_confirm[] = "confirm";
    static constexpr char v_cwd[] = "cwd";
    static constexpr char v_data[] = "data";
    static constexpr char v_decline[] = "decline";
    static constexpr char v_depotFile[] = "depotFile";
    static constexpr char v_desc[] = "desc";
    static constexpr char v_diffFlags[] = "diffFlags";
    static constexpr char v_digest[] = "digest";
    static constexpr char v_dir[] = "dir";
    static constexpr char v_fatal[] = "fatal";
    static constexpr char v_fileSize[] = "fileSize";
    static constexpr char v_file[] = "file";
    static constexpr char v_forceType[] = "forceType";
    static constexpr char v_fseq[] = "fseq";
    static constexpr char v_func[] = "func";
    static constexpr char v_handle[] = "handle";
    static constexpr char v_haveRev[] = "haveRev";
    static constexpr char v_headAction[] = "headAction";
    static constexpr char v_headChange[] = "headChange";
    static constexpr char v_headRev[] = "headRev";
    static constexpr char v_headTime[] = "headTime";
    static constexpr char v_headType[] = "headType";
    static constexpr char v_host[] = "host";
    static constexpr char v_language[] = "language";
    static constexpr char v_level[] = "level";
    static constexpr char v_maxResults[] = "maxResults";
    static constexpr char v_maxScanRows[] = "maxScanRows";
    static constexpr char v_mergeAuto[] = "mergeAuto";
    static constexpr char v_mergeConfirm[] = "mergeConfirm";
    static constexpr char v_mergeDecline[] = "mergeDecline";
    static constexpr char v_mergeHow[] = "mergeHow";
    static constexpr char v_mergePerms[] = "mergePerms";
    static constexpr char v_noBase[] = "noBase";
    static constexpr char v_nocase[] = "nocase";
    static constexpr char v_noclobber[] = "noclobber";
    static constexpr char v_noecho[] = "noecho";
    static constexpr char v_open[] = "open";
    static constexpr char v_os[] = "os";
    static constexpr char v_otherAction[] = "otherAction";
    static constexpr char v_otherLock[] = "otherLock";
    static constexpr char v_otherOpen[] = "otherOpen";
    static constexpr char v_ourLock[] = "ourLock";
    static constexpr char v_path[] = "path";
    static constexpr char v_perms[] = "perms";
    static constexpr char v_rev[] = "rev";
    static constexpr char v_rmdir[] = "rmdir";
    static constexpr char v_rseq[] = "rseq";
    // A variable of its own, not a second element of "server"; a message may carry either name
    // without the other.
    static constexpr char v_server2[] = "server2";
    static constexpr char v_server[] = "server";
    static constexpr char v_showAll[] = "showAll";
    static constexpr char v_specdef[] = "specdef";
    static constexpr char v_specstring[] = "specstring";
    static constexpr char v_status[] = "status";
    static constexpr char v_tag[] = "tag";
    static constexpr char v_theirName[] = "theirName";
    static constexpr char v_time[] = "time";
    // MessageLog::Record compares names with the literal "token" to write "(hidden)" instead of
    // the value. If the text changed here alone, the log would print the answers to password
    // challenges.
    static constexpr char v_token[] = "token";
    static constexpr char v_trans[] = "trans";
    static constexpr char v_type[] = "type";
    static constexpr char v_unicode[] = "unicode";
    static constexpr char v_unmap[] = "unmap";
    static constexpr char v_unresolved[] = "unresolved";
    static constexpr char v_user[] = "user";
    static constexpr char v_warning[] = "warning";
    static constexpr char v_wingui[] = "wingui";
    static constexpr char v_write[] = "write";
    static constexpr char v_xfiles[] = "xfiles";
    static constexpr char v_yourName[] = "yourName";
    static constexpr char v_asBinary[] = "asBinary";
    static constexpr char v_attrib[] = "attrib";
    static constexpr char v_baseDepotRec[] = "baseDepotRec";
    // Separate from "change", which is also the text of a user command; this longer name is only a
    // variable.
    static constexpr char v_changeNo[] = "changeNo";
    static constexpr char v_fixStatus[] = "fixStatus";
    static constexpr char v_data2[] = "data2";
    // Both "delete" and the "do" below are C++ keywords, so the values could not serve as member
    // names without the prefix.
    static constexpr char v_delete[] = "delete";
    static constexpr char v_depotRec[] = "depotRec";
    static constexpr char v_do[] = "do";
    static constexpr char v_haveRec[] = "haveRec";
    static constexpr char v_integRec[] = "integRec";
    static constexpr char v_keyVal[] = "keyVal";
    static constexpr char v_lbrFile[] = "lbrFile";
    static constexpr char v_lbrRev[] = "lbrRev";
    static constexpr char v_lbrType[] = "lbrType";
    static constexpr char v_leaveOpen[] = "leaveOpen";
    static constexpr char v_message[] = "message";
    static constexpr char v_noretry[] = "noretry";
    static constexpr char v_table[] = "table";
    static constexpr char v_value[] = "value";
    static constexpr char v_workRec[] = "workRec";

    // Fields of a workspace record in the tagged output of "clients"
    // (beside v_client).
    static constexpr char v_Host[] = "Host";
    static constexpr char v_MapState[] = "MapState";
    static constexpr char v_Owner[] = "Owner";

    // User commands; the client sends one as userPrefix followed by the name.
    static constexpr char userPrefix[] = "user-";
    // User commands; the client sends one as "user-" followed by the name.
    static constexpr char u_add[] = "add";
    // Being listed here does not mean that a server runs the command: zqd answers a "user-"
    // function it does not serve with MsgServer::UnknownCommand.
    static constexpr char u_admin[] = "admin";
    static constexpr char u_branch[] = "branch";
    static constexpr char u_branches[] = "branches";
    static constexpr char u_change[] = "change";
    static constexpr char u_changes[] = "changes";
    // The text of MsgServer::UnknownClient tells the user to run the 'client' command, so that
    // message has to follow if this name changes.
    static constexpr char u_client[] = "client";
    static constexpr char u_clients[] = "clients";
    static constexpr char u_counter[] = "counter";
    static constexpr char u_counters[] = "counters";
    static constexpr char u_delete[] = "delete";
    static constexpr char u_depot[] = "depot";
    static constexpr char u_depots[] = "depots";
    static constexpr char u_describe[] = "describe";
    static constexpr char u_diff[] = "diff";
    static constexpr char u_diff2[] = "diff2";
    static constexpr char u_dirs[] = "dirs";
    static constexpr char u_edit[] = "edit";
    // Command names contain no capitals, even where two words are joined, as here and in
    // "jobspec", "labelsync" and "typemap". "fileLog" would be an unknown command.
    static constexpr char u_filelog[] = "filelog";
    static constexpr char u_files[] = "files";
    static constexpr char u_fix[] = "fix";
    static constexpr char u_fixes[] = "fixes";
    static constexpr char u_flush[] = "flush";
    static constexpr char u_fstat[] = "fstat";
    static constexpr char u_group[] = "group";
    static constexpr char u_groups[] = "groups";
    static constexpr char u_have[] = "have";
    static constexpr char u_help[] = "help";
    static constexpr char u_info[] = "info";
    static constexpr char u_integrate[] = "integrate";
    // Begins with the whole of "integrate", as "changes" does with "change" and "diff2" with
    // "diff". Dispatch must therefore compare complete names, never prefixes.
    static constexpr char u_integrated[] = "integrated";
    static constexpr char u_job[] = "job";
    static constexpr char u_jobs[] = "jobs";
    static constexpr char u_jobspec[] = "jobspec";
    static constexpr char u_label[] = "label";
    static constexpr char u_labels[] = "labels";
    static constexpr char u_labelsync[] = "labelsync";
    static constexpr char u_lock[] = "lock";
    static constexpr char u_obliterate[] = "obliterate";
    static constexpr char u_opened[] = "opened";
    // Abbreviated, unlike the callback "client-SetPassword"; neither spelling can be derived from
    // the other.
    static constexpr char u_passwd[] = "passwd";
    static constexpr char u_print[] = "print";
    static constexpr char u_protect[] = "protect";
    static constexpr char u_rename[] = "rename";
    static constexpr char u_reopen[] = "reopen";
    static constexpr char u_resolve[] = "resolve";
    static constexpr char u_resolved[] = "resolved";
    static constexpr char u_revert[] = "revert";
    static constexpr char u_review[] = "review";
    static constexpr char u_reviews[] = "reviews";
    static constexpr char u_set[] = "set";
    static constexpr char u_submit[] = "submit";
    static constexpr char u_sync[] = "sync";
    static constexpr char u_triggers[] = "triggers";
    static constexpr char u_typemap[] = "typemap";
    static constexpr char u_unlock[] = "unlock";
    // Travels as "user-user", so code that strips the prefix must remove it once only.
    static constexpr char u_user[] = "user";
    static constexpr char u_users[] = "users";
    static constexpr char u_verify[] = "verify";
    static constexpr char u_where[] = "where";
};
