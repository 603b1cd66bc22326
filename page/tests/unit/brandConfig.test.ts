import { describe, expect, it } from 'vitest';
import { brandConfig, parseBrandConfig, settingsDefaults } from '../../src/config/brandConfig';

describe('brand.config.jsonc', () => {
  it('carries the identity, theme colours and the back end defaults', () => {
    expect(brandConfig).toEqual({
      appName: 'Taloma',
      themePrimaryColor: '#1fe996',
      themePresetColors: {
        color1: '#2563eb',
        color2: '#ef899f',
        color3: '#f59e0b',
        color4: '#7c3aed',
        color5: '#06b6d4',
        color6: '#84cc16',
        color7: '#ef4444',
      },
    });
    expect(settingsDefaults).toEqual({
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
    });
  });

  it('refuses a file whose defaults are invalid', () => {
    const text = `{
      // comment
      "identity": { "appName": "X" },
      "theme": { "primaryColor": "#000000", "presetColors": {} },
      "settingsDefaults": { "language": "de-DE" }
    }`;
    expect(() => parseBrandConfig(text)).toThrow(/^Invalid "settingsDefaults" in brand.config.jsonc:\n/);
  });
});
