// Every channel the page may name; keys are group and method in upper snake case.
export const IPC_CHANNELS = {
  APP_OPEN_EXTERNAL: 'app:openExternal',
  APP_GET_AVATAR: 'app:getAvatar',
  APP_GET_VERSION_CONTROL: 'app:getVersionControl',
  APP_GET_CLIENT_ANNOUNCEMENT: 'app:getClientAnnouncement',
  APP_MARK_CLIENT_ANNOUNCEMENT_SHOWN: 'app:markClientAnnouncementShown',
  APP_CONSUME_STARTUP_AUTO_REFRESH: 'app:consumeStartupAutoRefresh',
  APP_NOTIFY_BOOTSTRAP_COMPLETE: 'app:notifyBootstrapComplete',
  APP_REVEAL_WINDOW: 'app:revealWindow',
  APP_ENSURE_RUNTIME_CONFIG_READY: 'app:ensureRuntimeConfigReady',
  AUTH_LOGIN: 'auth:login',
  AUTH_SIGNUP: 'auth:signup',
  AUTH_REQUEST_PASSWORD_RESET: 'auth:requestPasswordReset',
  AUTH_GET_SESSION_SUMMARY: 'auth:getSessionSummary',
  AUTH_GET_SESSION_PACKAGES: 'auth:getSessionPackages',
  AUTH_REFRESH_SESSION_SUMMARY: 'auth:refreshSessionSummary',
  AUTH_GET_AUTO_AUTH: 'auth:getAutoAuth',
  AUTH_LOGOUT: 'auth:logout',
  AUTH_GET_LOGIN_IDENTITY: 'auth:getLoginIdentity',
  AUTH_SET_LOGIN_IDENTITY: 'auth:setLoginIdentity',
  PRODUCT_LIST: 'product:list',
  SINGBOX_DOWNLOAD_GET_STATUS: 'singboxDownload:getStatus',
  SINGBOX_DOWNLOAD_ON_STATUS: 'singboxDownload:onStatus',
  VPN_START: 'vpn:start',
  VPN_STOP: 'vpn:stop',
  VPN_TOGGLE: 'vpn:toggle',
  VPN_GET_STATUS: 'vpn:getStatus',
  VPN_GET_TRAFFIC: 'vpn:getTraffic',
  VPN_ON_STATUS: 'vpn:onStatus',
  NODE_LATENCY_TEST: 'nodeLatency:test',
  NODE_LATENCY_UPLOAD_RESULTS: 'nodeLatency:uploadResults',
  NODE_LATENCY_SYNC_TRAY: 'nodeLatency:syncTray',
  CHECKER_GET_CONFIG: 'checker:getConfig',
  CHECKER_TRACE: 'checker:trace',
  CHECKER_PROBE: 'checker:probe',
  CHECKER_LOOKUP_IP: 'checker:lookupIp',
  CHECKER_LOOKUP_IPV6: 'checker:lookupIpv6',
  SETTINGS_GET: 'settings:get',
  SETTINGS_SET: 'settings:set',
  SELECTION_GET: 'selection:get',
  SELECTION_SET: 'selection:set',
  SELECTION_ON_CHANGE: 'selection:onChange',
  DISCORD_SYNC_PRESENCE: 'discord:syncPresence',
  DISCORD_STOP: 'discord:stop',
  WINDOW_MINIMIZE: 'window:minimize',
  WINDOW_TOGGLE_MAXIMIZE: 'window:toggleMaximize',
  WINDOW_CLOSE: 'window:close',
  WINDOW_IS_MAXIMIZED: 'window:isMaximized',
  WINDOW_ON_MAXIMIZE_CHANGE: 'window:onMaximizeChange',
} as const;

export type IpcChannel = (typeof IPC_CHANNELS)[keyof typeof IPC_CHANNELS];

type UpperLetter =
  | 'A' | 'B' | 'C' | 'D' | 'E' | 'F' | 'G' | 'H' | 'I' | 'J' | 'K' | 'L' | 'M'
  | 'N' | 'O' | 'P' | 'Q' | 'R' | 'S' | 'T' | 'U' | 'V' | 'W' | 'X' | 'Y' | 'Z';

export type EventChannel = Extract<IpcChannel, `${string}:on${UpperLetter}${string}`>;
export type InvokeChannel = Exclude<IpcChannel, EventChannel>;

const EVENT_CHANNEL_PATTERN = /:on[A-Z]/;

export function isEventChannel(channel: string): boolean {
  return EVENT_CHANNEL_PATTERN.test(channel);
}

// The shape of window.app: app methods at the top, then the groups in order.
export const BRIDGE_METHODS = {
  openExternal: IPC_CHANNELS.APP_OPEN_EXTERNAL,
  getAvatar: IPC_CHANNELS.APP_GET_AVATAR,
  getVersionControl: IPC_CHANNELS.APP_GET_VERSION_CONTROL,
  getClientAnnouncement: IPC_CHANNELS.APP_GET_CLIENT_ANNOUNCEMENT,
  markClientAnnouncementShown: IPC_CHANNELS.APP_MARK_CLIENT_ANNOUNCEMENT_SHOWN,
  consumeStartupAutoRefresh: IPC_CHANNELS.APP_CONSUME_STARTUP_AUTO_REFRESH,
  notifyBootstrapComplete: IPC_CHANNELS.APP_NOTIFY_BOOTSTRAP_COMPLETE,
  revealWindow: IPC_CHANNELS.APP_REVEAL_WINDOW,
  ensureRuntimeConfigReady: IPC_CHANNELS.APP_ENSURE_RUNTIME_CONFIG_READY,
  auth: {
    login: IPC_CHANNELS.AUTH_LOGIN,
    signup: IPC_CHANNELS.AUTH_SIGNUP,
    requestPasswordReset: IPC_CHANNELS.AUTH_REQUEST_PASSWORD_RESET,
    getSessionSummary: IPC_CHANNELS.AUTH_GET_SESSION_SUMMARY,
    getSessionPackages: IPC_CHANNELS.AUTH_GET_SESSION_PACKAGES,
    refreshSessionSummary: IPC_CHANNELS.AUTH_REFRESH_SESSION_SUMMARY,
    getAutoAuth: IPC_CHANNELS.AUTH_GET_AUTO_AUTH,
    logout: IPC_CHANNELS.AUTH_LOGOUT,
    getLoginIdentity: IPC_CHANNELS.AUTH_GET_LOGIN_IDENTITY,
    setLoginIdentity: IPC_CHANNELS.AUTH_SET_LOGIN_IDENTITY,
  },
  product: {
    list: IPC_CHANNELS.PRODUCT_LIST,
  },
  singboxDownload: {
    getStatus: IPC_CHANNELS.SINGBOX_DOWNLOAD_GET_STATUS,
    onStatus: IPC_CHANNELS.SINGBOX_DOWNLOAD_ON_STATUS,
  },
  vpn: {
    start: IPC_CHANNELS.VPN_START,
    stop: IPC_CHANNELS.VPN_STOP,
    toggle: IPC_CHANNELS.VPN_TOGGLE,
    getStatus: IPC_CHANNELS.VPN_GET_STATUS,
    getTraffic: IPC_CHANNELS.VPN_GET_TRAFFIC,
    onStatus: IPC_CHANNELS.VPN_ON_STATUS,
  },
  nodeLatency: {
    test: IPC_CHANNELS.NODE_LATENCY_TEST,
    uploadResults: IPC_CHANNELS.NODE_LATENCY_UPLOAD_RESULTS,
    syncTray: IPC_CHANNELS.NODE_LATENCY_SYNC_TRAY,
  },
  checker: {
    getConfig: IPC_CHANNELS.CHECKER_GET_CONFIG,
    trace: IPC_CHANNELS.CHECKER_TRACE,
    probe: IPC_CHANNELS.CHECKER_PROBE,
    lookupIp: IPC_CHANNELS.CHECKER_LOOKUP_IP,
    lookupIpv6: IPC_CHANNELS.CHECKER_LOOKUP_IPV6,
  },
  settings: {
    get: IPC_CHANNELS.SETTINGS_GET,
    set: IPC_CHANNELS.SETTINGS_SET,
  },
  selection: {
    get: IPC_CHANNELS.SELECTION_GET,
    set: IPC_CHANNELS.SELECTION_SET,
    onChange: IPC_CHANNELS.SELECTION_ON_CHANGE,
  },
  discord: {
    syncPresence: IPC_CHANNELS.DISCORD_SYNC_PRESENCE,
    stop: IPC_CHANNELS.DISCORD_STOP,
  },
  windowControls: {
    minimize: IPC_CHANNELS.WINDOW_MINIMIZE,
    toggleMaximize: IPC_CHANNELS.WINDOW_TOGGLE_MAXIMIZE,
    close: IPC_CHANNELS.WINDOW_CLOSE,
    isMaximized: IPC_CHANNELS.WINDOW_IS_MAXIMIZED,
    onMaximizeChange: IPC_CHANNELS.WINDOW_ON_MAXIMIZE_CHANGE,
  },
} as const;
