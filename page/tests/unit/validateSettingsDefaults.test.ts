import { describe, expect, it } from 'vitest';
import { validateSettingsDefaults } from '../../src/config/validateSettingsDefaults';

const valid = {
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
};

function messageOf(defaults: unknown): string {
  try {
    validateSettingsDefaults(defaults);
  } catch (error) {
    return (error as Error).message;
  }
  throw new Error('expected the check to throw');
}

describe('validateSettingsDefaults', () => {
  it('returns a valid section unchanged', () => {
    expect(validateSettingsDefaults(valid)).toBe(valid);
  });

  it.each<[string, Record<string, unknown>, string]>([
    [
      'unknown enum value',
      { proxyMode: 'vpn' },
      'settingsDefaults.proxyMode must be one of ["tun","system-proxy"], got "vpn"',
    ],
    [
      'enum given as another type',
      { language: 1 },
      'settingsDefaults.language must be one of ["zh-CN","en-US","ru-RU"], got 1',
    ],
    [
      'absent enum value',
      { themeColor: undefined },
      'settingsDefaults.themeColor must be one of ["brand","color1","color2","color3","color4","color5","color6","color7"], got undefined',
    ],
    [
      'boolean given as text',
      { autoConnect: 'true' },
      'settingsDefaults.autoConnect must be a boolean, got "true"',
    ],
    ['secureDns null', { secureDns: null }, 'settingsDefaults.secureDns must be a string, got null'],
    [
      'region object',
      { usageRegion: { a: 1 } },
      'settingsDefaults.usageRegion must be one of ["mainland-china","russia","iran","other"], got {"a":1}',
    ],
  ])('%s', (_name, change, line) => {
    expect(messageOf({ ...valid, ...change })).toBe(
      `Invalid "settingsDefaults" in brand.config.jsonc:\n  - ${line}`,
    );
  });

  it('lists every fault: enums in order, then booleans, then secureDns', () => {
    const message = messageOf({
      ...valid,
      secureDns: 5,
      privacyProtectionEnabled: 0,
      launchOnStartup: null,
      proxyMode: 'TUN',
      theme: 'auto',
    });
    expect(message.split('\n')).toEqual([
      'Invalid "settingsDefaults" in brand.config.jsonc:',
      '  - settingsDefaults.theme must be one of ["light","dark","system"], got "auto"',
      '  - settingsDefaults.proxyMode must be one of ["tun","system-proxy"], got "TUN"',
      '  - settingsDefaults.launchOnStartup must be a boolean, got null',
      '  - settingsDefaults.privacyProtectionEnabled must be a boolean, got 0',
      '  - settingsDefaults.secureDns must be a string, got 5',
    ]);
  });

  it('reports every key of a missing section as undefined', () => {
    const lines = messageOf(undefined).split('\n');
    expect(lines).toHaveLength(1 + 12);
    expect(lines.slice(1).every((line) => line.endsWith(', got undefined'))).toBe(true);
  });
});
