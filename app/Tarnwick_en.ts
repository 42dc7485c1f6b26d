<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>Tarnwick</name>
    <message id="ServerStatus_Unknown">
        <source>Waiting for the first status report of the proxy on port {requested_local_port}.</source>
        <translation>Waiting for the first status report of the proxy on port {requested_local_port}.</translation>
    </message>
    <message id="ServerStatus_Stopped">
        <source>The proxy is stopped.</source>
        <translation>The proxy is stopped.</translation>
    </message>
    <message id="ServerStatus_BindFailed">
        <source>The proxy cannot listen on port {requested_local_port}. Another program may be using it: choose another port.</source>
        <translation>The proxy cannot listen on port {requested_local_port}. Another program may be using it: choose another port.</translation>
    </message>
    <message id="ServerStatus_NoRequests">
        <source>The proxy listens on port {actual_local_port} and has not handled a request yet.</source>
        <translation>The proxy listens on port {actual_local_port} and has not handled a request yet.</translation>
    </message>
    <message id="ServerStatus_PACDownloadProblem">
        <source>The PAC script cannot be downloaded: {last_error_text}</source>
        <translation>The PAC script cannot be downloaded: {last_error_text}</translation>
    </message>
    <message id="ServerStatus_PACExecuteProblem">
        <source>The PAC script fails: {last_error_text}</source>
        <translation>The PAC script fails: {last_error_text}</translation>
    </message>
    <message id="ServerStatus_ConnectionFailing">
        <source>The parent proxy cannot be reached: {last_error_text}</source>
        <translation>The parent proxy cannot be reached: {last_error_text}</translation>
    </message>
    <message id="ServerStatus_AuthFailing">
        <source>The parent proxy does not accept the credentials: {last_error_text}</source>
        <translation>The parent proxy does not accept the credentials: {last_error_text}</translation>
    </message>
    <message id="ServerStatus_WorkingWell">
        <source>The proxy works on port {actual_local_port}, signing in to the parent with {last_used_auth}.</source>
        <translation>The proxy works on port {actual_local_port}, signing in to the parent with {last_used_auth}.</translation>
    </message>
    <message id="ServerStatus_WorkingWellWithoutAuth">
        <source>The proxy works on port {actual_local_port} through the parent proxy.</source>
        <translation>The proxy works on port {actual_local_port} through the parent proxy.</translation>
    </message>
    <message id="ServerStatus_Restarting">
        <source>The proxy is restarting.</source>
        <translation>The proxy is restarting.</translation>
    </message>
    <message id="ServerStatus_ConnectingDirectly">
        <source>The proxy works on port {actual_local_port} and connects directly.</source>
        <translation>The proxy works on port {actual_local_port} and connects directly.</translation>
    </message>
    <message id="SettingsPage_ServiceStatusText_Running">
        <source>Tarnwick is running</source>
        <translation>Tarnwick is running</translation>
    </message>
    <message id="SettingsPage_ServiceStatusText_NotRunning">
        <source>Tarnwick is not running</source>
        <translation>Tarnwick is not running</translation>
    </message>
    <message id="SettingsPage_ServiceStartStopButton_Start">
        <source>&amp;Start</source>
        <translation>&amp;Start</translation>
    </message>
    <message id="SettingsPage_ServiceStartStopButton_Stop">
        <source>&amp;Stop</source>
        <translation>&amp;Stop</translation>
    </message>
    <message id="PAC_URL_invalid_tooltip">
        <source>This is not a valid URL.</source>
        <translation>This is not a valid URL.</translation>
    </message>
    <message id="PAC_file_problem_tooltip">
        <source>This PAC file is outside Tarnwick's folder. Click the icon for details.</source>
        <translation>This PAC file is outside Tarnwick's folder. Click the icon for details.</translation>
    </message>
    <message id="PAC_explanation_title">
        <source>The PAC file is outside Tarnwick's folder</source>
        <translation>The PAC file is outside Tarnwick's folder</translation>
    </message>
    <message id="PAC_explanation_message">
        <source>Tarnwick takes a local PAC file only from its own folder, which the service and this window share. Move the file into that folder, then drop it onto this window or choose it again.</source>
        <translation>Tarnwick takes a local PAC file only from its own folder, which the service and this window share. Move the file into that folder, then drop it onto this window or choose it again.</translation>
    </message>
    <message id="PAC_explanation_ok_button">
        <source>&amp;OK</source>
        <translation>&amp;OK</translation>
    </message>
    <message id="PAC_explanation_reveal_button">
        <source>&amp;Show Folder</source>
        <translation>&amp;Show Folder</translation>
    </message>
    <message id="LatestRequests_ResultType_Normal">
        <source>HTTP {httpCode}</source>
        <translation>HTTP {httpCode}</translation>
    </message>
    <message id="LatestRequests_ResultType_NetworkFail">
        <source>Network failure</source>
        <translation>Network failure</translation>
    </message>
    <message id="LatestRequests_ResultType_ConfigFail">
        <source>Configuration problem</source>
        <translation>Configuration problem</translation>
    </message>
    <message id="LatestRequests_ResultType_Bug">
        <source>Internal error</source>
        <translation>Internal error</translation>
    </message>
    <message id="LatestRequests_ProxyType_HTTP">
        <source>{address}:{port}</source>
        <translation>{address}:{port}</translation>
    </message>
    <message id="LatestRequests_ProxyType_None">
        <source>Direct</source>
        <translation>Direct</translation>
    </message>
    <message id="LatestRequests_AuthType_None">
        <source>None</source>
        <translation>None</translation>
    </message>
    <message id="LatestRequests_AuthType_Basic">
        <source>Basic as {username}</source>
        <translation>Basic as {username}</translation>
    </message>
    <message id="LatestRequests_AuthType_Digest">
        <source>Digest as {username}</source>
        <translation>Digest as {username}</translation>
    </message>
    <message id="LatestRequests_AuthType_NTLM">
        <source>NTLM as {username}</source>
        <translation>NTLM as {username}</translation>
    </message>
    <message id="LatestRequests_AuthType_Kerberos">
        <source>Kerberos as {username}</source>
        <translation>Kerberos as {username}</translation>
    </message>
    <message id="LatestRequests_AuthType_Unknown">
        <source>Unknown method as {username}</source>
        <translation>Unknown method as {username}</translation>
    </message>
    <message id="LatestRequests_Column_Result">
        <source>Result</source>
        <translation>Result</translation>
    </message>
    <message id="LatestRequests_Column_Request">
        <source>Request</source>
        <translation>Request</translation>
    </message>
    <message id="LatestRequests_Column_ParentProxy">
        <source>Parent proxy</source>
        <translation>Parent proxy</translation>
    </message>
    <message id="LatestRequests_Column_Authentication">
        <source>Authentication</source>
        <translation>Authentication</translation>
    </message>
    <message id="AdvancedAuth_AllowBasic">
        <source>Allow &amp;Basic authentication</source>
        <translation>Allow &amp;Basic authentication</translation>
    </message>
    <message id="AdvancedAuth_AllowBasic_Note">
        <source>Basic sends your password to the parent proxy in a form anyone on the way can read. Switch it off when the proxy offers Digest, NTLM or Kerberos.</source>
        <translation>Basic sends your password to the parent proxy in a form anyone on the way can read. Switch it off when the proxy offers Digest, NTLM or Kerberos.</translation>
    </message>
    <message id="AdvancedAuth_Kerberos_Title">
        <source>Kerberos</source>
        <translation>Kerberos</translation>
    </message>
    <message id="AdvancedAuth_KerberosPrincipal_Label">
        <source>User &amp;principal:</source>
        <translation>User &amp;principal:</translation>
    </message>
    <message id="AdvancedAuth_KerberosPrincipal_Placeholder">
        <source>empty: the default ticket</source>
        <translation>empty: the default ticket</translation>
    </message>
    <message id="AdvancedAuth_KerberosHost_Label">
        <source>Proxy host &amp;name:</source>
        <translation>Proxy host &amp;name:</translation>
    </message>
    <message id="AdvancedAuth_KerberosHost_Placeholder">
        <source>empty: the parent proxy's host name</source>
        <translation>empty: the parent proxy's host name</translation>
    </message>
    <message id="AdvancedAuth_KerberosService_Label">
        <source>&amp;Service type:</source>
        <translation>&amp;Service type:</translation>
    </message>
    <message id="AdvancedAuth_KerberosService_Placeholder">
        <source>empty: HTTP</source>
        <translation>empty: HTTP</translation>
    </message>
    <message id="AdvancedAuth_ViewTickets_Button">
        <source>&amp;View Kerberos Tickets…</source>
        <translation>&amp;View Kerberos Tickets…</translation>
    </message>
    <message id="AdvancedAuth_ViewTickets_KestrelbayTooltip">
        <source>Opens Kestrelbay. Hold Alt to open the desktop's ticket viewer instead.</source>
        <translation>Opens Kestrelbay. Hold Alt to open the desktop's ticket viewer instead.</translation>
    </message>
    <message id="AdvancedAuth_KestrelbayLink">
        <source>Get &amp;Kestrelbay, which renews your tickets</source>
        <translation>Get &amp;Kestrelbay, which renews your tickets</translation>
    </message>
    <message id="AdvancedAuth_NoTicketViewer_Title">
        <source>No ticket viewer</source>
        <translation>No ticket viewer</translation>
    </message>
    <message id="AdvancedAuth_NoTicketViewer_Message">
        <source>No Kerberos ticket viewer is installed. Install Kestrelbay, or the desktop's Kerberos ticket dialog (package krb5-auth-dialog).</source>
        <translation>No Kerberos ticket viewer is installed. Install Kestrelbay, or the desktop's Kerberos ticket dialog (package krb5-auth-dialog).</translation>
    </message>
    <message id="AdvancedAuth_NTLM_Title">
        <source>NTLM</source>
        <translation>NTLM</translation>
    </message>
    <message id="AdvancedAuth_NTLMDomain_Label">
        <source>&amp;Domain:</source>
        <translation>&amp;Domain:</translation>
    </message>
    <message id="AdvancedAuth_NTLMWorkstation_Label">
        <source>&amp;Workstation:</source>
        <translation>&amp;Workstation:</translation>
    </message>
    <message id="Exceptions_Patterns_Label">
        <source>&amp;Connect directly, without the parent proxy, to these hosts:</source>
        <translation>&amp;Connect directly, without the parent proxy, to these hosts:</translation>
    </message>
    <message id="Exceptions_Patterns_Note">
        <source>Separate the patterns with commas, semicolons, blanks or line breaks. A pattern is a host name, a wildcard such as *.example.com, an address, or a network such as 10.0.0.0/8.</source>
        <translation>Separate the patterns with commas, semicolons, blanks or line breaks. A pattern is a host name, a wildcard such as *.example.com, an address, or a network such as 10.0.0.0/8.</translation>
    </message>
    <message id="Logging_KeepErrorLog">
        <source>&amp;Keep an error log</source>
        <translation>&amp;Keep an error log</translation>
    </message>
    <message id="Logging_ShowErrorLog_Button">
        <source>&amp;Show Error Log</source>
        <translation>&amp;Show Error Log</translation>
    </message>
    <message id="Logging_ErrorLogPath_Title">
        <source>Error Log</source>
        <translation>Error Log</translation>
    </message>
    <message id="Logging_ErrorLogPath_Message">
        <source>No file manager answered. The error log is this file:
{path}</source>
        <translation>No file manager answered. The error log is this file:
{path}</translation>
    </message>
    <message id="Logging_LatestRequests_Label">
        <source>Latest &amp;requests:</source>
        <translation>Latest &amp;requests:</translation>
    </message>
    <message id="Logging_Dump_Label">
        <source>&amp;Details of the selected request:</source>
        <translation>&amp;Details of the selected request:</translation>
    </message>
    <message id="SettingsWindow_Title">
        <source>Tarnwick Settings</source>
        <translation>Tarnwick Settings</translation>
    </message>
    <message id="Menu_File">
        <source>&amp;File</source>
        <translation>&amp;File</translation>
    </message>
    <message id="Menu_Quit">
        <source>&amp;Quit</source>
        <translation>&amp;Quit</translation>
    </message>
    <message id="Menu_Help">
        <source>&amp;Help</source>
        <translation>&amp;Help</translation>
    </message>
    <message id="Menu_About">
        <source>&amp;About Tarnwick</source>
        <translation>&amp;About Tarnwick</translation>
    </message>
    <message id="SettingsTab_General">
        <source>&amp;General</source>
        <translation>&amp;General</translation>
    </message>
    <message id="SettingsTab_AdvancedAuth">
        <source>&amp;Authentication</source>
        <translation>&amp;Authentication</translation>
    </message>
    <message id="SettingsTab_Exceptions">
        <source>&amp;Exceptions</source>
        <translation>&amp;Exceptions</translation>
    </message>
    <message id="SettingsTab_Logging">
        <source>&amp;Logging</source>
        <translation>&amp;Logging</translation>
    </message>
    <message id="About_Title">
        <source>About Tarnwick</source>
        <translation>About Tarnwick</translation>
    </message>
    <message id="About_Version">
        <source>Version {version}</source>
        <translation>Version {version}</translation>
    </message>
    <message id="About_Acknowledgements_Button">
        <source>&amp;Acknowledgements</source>
        <translation>&amp;Acknowledgements</translation>
    </message>
    <message id="About_Support_Button">
        <source>&amp;Support</source>
        <translation>&amp;Support</translation>
    </message>
    <message id="SettingsPage_StatusImage_Available">
        <source>Status: working</source>
        <translation>Status: working</translation>
    </message>
    <message id="SettingsPage_StatusImage_PartiallyAvailable">
        <source>Status: partly working</source>
        <translation>Status: partly working</translation>
    </message>
    <message id="SettingsPage_StatusImage_Unavailable">
        <source>Status: not working</source>
        <translation>Status: not working</translation>
    </message>
    <message id="SettingsPage_StatusImage_None">
        <source>Status: not running</source>
        <translation>Status: not running</translation>
    </message>
    <message id="SettingsPage_LoginItem">
        <source>Start Tarnwick when I log &amp;in</source>
        <translation>Start Tarnwick when I log &amp;in</translation>
    </message>
    <message id="SettingsPage_LocalPort_Label">
        <source>Local p&amp;ort:</source>
        <translation>Local p&amp;ort:</translation>
    </message>
    <message id="SettingsPage_LocalPort_Note">
        <source>Set applications' HTTP and HTTPS proxy to 127.0.0.1 at this port.</source>
        <translation>Set applications' HTTP and HTTPS proxy to 127.0.0.1 at this port.</translation>
    </message>
    <message id="SettingsPage_Parent_Title">
        <source>Parent proxy</source>
        <translation>Parent proxy</translation>
    </message>
    <message id="SettingsPage_RemoteHost_Label">
        <source>Hos&amp;t:</source>
        <translation>Hos&amp;t:</translation>
    </message>
    <message id="SettingsPage_RemoteHost_Placeholder">
        <source>none: connect directly</source>
        <translation>none: connect directly</translation>
    </message>
    <message id="SettingsPage_RemoteHost_invalid_tooltip">
        <source>Enter the host name or address alone, without http:// or a port: the port goes in the Port field.</source>
        <translation>Enter the host name or address alone, without http:// or a port: the port goes in the Port field.</translation>
    </message>
    <message id="SettingsPage_RemotePort_Label">
        <source>&amp;Port:</source>
        <translation>&amp;Port:</translation>
    </message>
    <message id="SettingsPage_Username_Label">
        <source>&amp;User name:</source>
        <translation>&amp;User name:</translation>
    </message>
    <message id="SettingsPage_Password_Label">
        <source>Pass&amp;word:</source>
        <translation>Pass&amp;word:</translation>
    </message>
    <message id="SettingsPage_UsePAC">
        <source>Use a proxy auto-&amp;configuration (PAC) script</source>
        <translation>Use a proxy auto-&amp;configuration (PAC) script</translation>
    </message>
    <message id="SettingsPage_PACURL_Label">
        <source>PAC U&amp;RL:</source>
        <translation>PAC U&amp;RL:</translation>
    </message>
    <message id="SettingsPage_PACURL_Placeholder">
        <source>http://wpad.example.com/wpad.dat, or drop a file here</source>
        <translation>http://wpad.example.com/wpad.dat, or drop a file here</translation>
    </message>
    <message id="SettingsPage_PACIcon_Accessible">
        <source>PAC URL problem</source>
        <translation>PAC URL problem</translation>
    </message>
    <message id="SettingsPage_Port_invalid_tooltip">
        <source>Enter a port from 1 to 65535, or leave the field empty for the default port.</source>
        <translation>Enter a port from 1 to 65535, or leave the field empty for the default port.</translation>
    </message>
    <message id="SettingsPage_CredentialsProblem">
        <source>The credentials could not be saved in the keyring: {reason}</source>
        <translation>The credentials could not be saved in the keyring: {reason}</translation>
    </message>
    <message id="SettingsPage_NoBus">
        <source>There is no session bus: the service can be neither found nor started from here.</source>
        <translation>There is no session bus: the service can be neither found nor started from here.</translation>
    </message>
    <message id="SettingsPage_LaunchFailed">
        <source>The service could not be started: {reason}</source>
        <translation>The service could not be started: {reason}</translation>
    </message>
    <message id="SettingsPage_Keyring_NotRunning">
        <source>No keyring is running, so the password was not saved. Start your desktop's keyring (for example gnome-keyring, or log in to a desktop session) and leave the field again.</source>
        <translation>No keyring is running, so the password was not saved. Start your desktop's keyring (for example gnome-keyring, or log in to a desktop session) and leave the field again.</translation>
    </message>
    <message id="SettingsPage_Keyring_NoCollection">
        <source>The keyring has no login keyring to keep the password in, so it was not saved. Create one in your desktop's password manager (Passwords and Keys) and leave the field again.</source>
        <translation>The keyring has no login keyring to keep the password in, so it was not saved. Create one in your desktop's password manager (Passwords and Keys) and leave the field again.</translation>
    </message>
    <message id="SettingsPage_Keyring_Locked">
        <source>The keyring is locked, so the password was not saved. Unlock it in your desktop's password manager and leave the field again.</source>
        <translation>The keyring is locked, so the password was not saved. Unlock it in your desktop's password manager and leave the field again.</translation>
    </message>
    <message id="SettingsPage_CloseRefused_Title">
        <source>The window stays open</source>
        <translation>The window stays open</translation>
    </message>
    <message id="SettingsPage_CloseRefused_Message">
        <source>{field} {problem}</source>
        <translation>{field} {problem}</translation>
    </message>
    <message id="SettingsPage_ChoosePACFile_Button">
        <source>Choose from &amp;Disk…</source>
        <translation>Choose from &amp;Disk…</translation>
    </message>
    <message id="SettingsPage_ChoosePACFile_Title">
        <source>Choose a PAC File</source>
        <translation>Choose a PAC File</translation>
    </message>
</context>
</TS>
