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
        <source>Start</source>
        <translation>Start</translation>
    </message>
    <message id="SettingsPage_ServiceStartStopButton_Stop">
        <source>Stop</source>
        <translation>Stop</translation>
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
        <source>Tarnwick takes a local PAC file only from its own folder, which the service and this window share. Move the file into that folder and drop it onto this window again.</source>
        <translation>Tarnwick takes a local PAC file only from its own folder, which the service and this window share. Move the file into that folder and drop it onto this window again.</translation>
    </message>
    <message id="PAC_explanation_ok_button">
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message id="PAC_explanation_reveal_button">
        <source>Show Folder</source>
        <translation>Show Folder</translation>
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
        <source>Allow Basic authentication</source>
        <translation>Allow Basic authentication</translation>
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
        <source>User principal:</source>
        <translation>User principal:</translation>
    </message>
    <message id="AdvancedAuth_KerberosPrincipal_Accessible">
        <source>Kerberos user principal</source>
        <translation>Kerberos user principal</translation>
    </message>
    <message id="AdvancedAuth_KerberosPrincipal_Placeholder">
        <source>empty: the default ticket</source>
        <translation>empty: the default ticket</translation>
    </message>
    <message id="AdvancedAuth_KerberosHost_Label">
        <source>Proxy host name:</source>
        <translation>Proxy host name:</translation>
    </message>
    <message id="AdvancedAuth_KerberosHost_Accessible">
        <source>Kerberos service host name</source>
        <translation>Kerberos service host name</translation>
    </message>
    <message id="AdvancedAuth_KerberosHost_Placeholder">
        <source>empty: the parent proxy's host name</source>
        <translation>empty: the parent proxy's host name</translation>
    </message>
    <message id="AdvancedAuth_KerberosService_Label">
        <source>Service type:</source>
        <translation>Service type:</translation>
    </message>
    <message id="AdvancedAuth_KerberosService_Accessible">
        <source>Kerberos service type</source>
        <translation>Kerberos service type</translation>
    </message>
    <message id="AdvancedAuth_KerberosService_Placeholder">
        <source>empty: HTTP</source>
        <translation>empty: HTTP</translation>
    </message>
    <message id="AdvancedAuth_ViewTickets_Button">
        <source>View Kerberos Tickets…</source>
        <translation>View Kerberos Tickets…</translation>
    </message>
    <message id="AdvancedAuth_ViewTickets_KestrelbayTooltip">
        <source>Opens Kestrelbay. Hold Alt to open the desktop's ticket viewer instead.</source>
        <translation>Opens Kestrelbay. Hold Alt to open the desktop's ticket viewer instead.</translation>
    </message>
    <message id="AdvancedAuth_KestrelbayLink">
        <source>Get Kestrelbay, which renews your tickets</source>
        <translation>Get Kestrelbay, which renews your tickets</translation>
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
        <source>Domain:</source>
        <translation>Domain:</translation>
    </message>
    <message id="AdvancedAuth_NTLMDomain_Accessible">
        <source>NTLM domain</source>
        <translation>NTLM domain</translation>
    </message>
    <message id="AdvancedAuth_NTLMWorkstation_Label">
        <source>Workstation:</source>
        <translation>Workstation:</translation>
    </message>
    <message id="AdvancedAuth_NTLMWorkstation_Accessible">
        <source>NTLM workstation name</source>
        <translation>NTLM workstation name</translation>
    </message>
    <message id="Exceptions_Patterns_Label">
        <source>Connect directly, without the parent proxy, to these hosts:</source>
        <translation>Connect directly, without the parent proxy, to these hosts:</translation>
    </message>
    <message id="Exceptions_Patterns_Accessible">
        <source>Hosts that bypass the parent proxy</source>
        <translation>Hosts that bypass the parent proxy</translation>
    </message>
    <message id="Exceptions_Patterns_Note">
        <source>Separate the patterns with commas, semicolons, blanks or line breaks. A pattern is a host name, a wildcard such as *.example.com, an address, or a network such as 10.0.0.0/8.</source>
        <translation>Separate the patterns with commas, semicolons, blanks or line breaks. A pattern is a host name, a wildcard such as *.example.com, an address, or a network such as 10.0.0.0/8.</translation>
    </message>
    <message id="Logging_KeepErrorLog">
        <source>Keep an error log</source>
        <translation>Keep an error log</translation>
    </message>
    <message id="Logging_ShowErrorLog_Button">
        <source>Show Error Log</source>
        <translation>Show Error Log</translation>
    </message>
    <message id="Logging_LatestRequests_Label">
        <source>Latest requests:</source>
        <translation>Latest requests:</translation>
    </message>
    <message id="Logging_LatestRequests_Accessible">
        <source>Latest requests</source>
        <translation>Latest requests</translation>
    </message>
    <message id="Logging_Dump_Label">
        <source>Details of the selected request:</source>
        <translation>Details of the selected request:</translation>
    </message>
    <message id="Logging_Dump_Accessible">
        <source>Details of the selected request</source>
        <translation>Details of the selected request</translation>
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
        <source>General</source>
        <translation>General</translation>
    </message>
    <message id="SettingsTab_AdvancedAuth">
        <source>Authentication</source>
        <translation>Authentication</translation>
    </message>
    <message id="SettingsTab_Exceptions">
        <source>Exceptions</source>
        <translation>Exceptions</translation>
    </message>
    <message id="SettingsTab_Logging">
        <source>Logging</source>
        <translation>Logging</translation>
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
        <source>Acknowledgements</source>
        <translation>Acknowledgements</translation>
    </message>
    <message id="About_Support_Button">
        <source>Support</source>
        <translation>Support</translation>
    </message>
    <message id="SettingsPage_StatusIcon_Accessible">
        <source>Service status</source>
        <translation>Service status</translation>
    </message>
    <message id="SettingsPage_StatusText_Accessible">
        <source>Service state</source>
        <translation>Service state</translation>
    </message>
    <message id="SettingsPage_Connectivity_Accessible">
        <source>Proxy status</source>
        <translation>Proxy status</translation>
    </message>
    <message id="SettingsPage_StartStop_Accessible">
        <source>Start or stop the service</source>
        <translation>Start or stop the service</translation>
    </message>
    <message id="SettingsPage_LoginItem">
        <source>Start Tarnwick when I log in</source>
        <translation>Start Tarnwick when I log in</translation>
    </message>
    <message id="SettingsPage_LocalPort_Label">
        <source>Local port:</source>
        <translation>Local port:</translation>
    </message>
    <message id="SettingsPage_LocalPort_Accessible">
        <source>Local port</source>
        <translation>Local port</translation>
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
        <source>Host:</source>
        <translation>Host:</translation>
    </message>
    <message id="SettingsPage_RemoteHost_Accessible">
        <source>Parent proxy host</source>
        <translation>Parent proxy host</translation>
    </message>
    <message id="SettingsPage_RemoteHost_Placeholder">
        <source>none: connect directly</source>
        <translation>none: connect directly</translation>
    </message>
    <message id="SettingsPage_RemotePort_Label">
        <source>Port:</source>
        <translation>Port:</translation>
    </message>
    <message id="SettingsPage_RemotePort_Accessible">
        <source>Parent proxy port</source>
        <translation>Parent proxy port</translation>
    </message>
    <message id="SettingsPage_Username_Label">
        <source>User name:</source>
        <translation>User name:</translation>
    </message>
    <message id="SettingsPage_Username_Accessible">
        <source>Parent proxy user name</source>
        <translation>Parent proxy user name</translation>
    </message>
    <message id="SettingsPage_Password_Label">
        <source>Password:</source>
        <translation>Password:</translation>
    </message>
    <message id="SettingsPage_Password_Accessible">
        <source>Parent proxy password</source>
        <translation>Parent proxy password</translation>
    </message>
    <message id="SettingsPage_UsePAC">
        <source>Use a proxy auto-configuration (PAC) script</source>
        <translation>Use a proxy auto-configuration (PAC) script</translation>
    </message>
    <message id="SettingsPage_PACURL_Label">
        <source>PAC URL:</source>
        <translation>PAC URL:</translation>
    </message>
    <message id="SettingsPage_PACURL_Accessible">
        <source>PAC URL</source>
        <translation>PAC URL</translation>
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
</context>
</TS>
