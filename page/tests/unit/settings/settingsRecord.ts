import type { UserSettings } from '../../../src/config/validateSettingsDefaults';

// A settings record as the back end answers it, with the given fields changed.
export function settingsRecord(changes: Partial<UserSettings> = {}): UserSettings {
  return {
    language: 'en-US',
    theme: 'system',
    themeColor: 'brand',
    launchOnStartup: false,
    autoConnect: false,
    discordPresenceEnabled: true,
    usageRegion: 'mainland-china',
    localNodesEnabled: true,
    proxyMode: 'tun',
    adBlockPrimaryEnabled: false,
    privacyProtectionEnabled: false,
    secureDns: '',
    ...changes,
  };
}
