export const SETTINGS_LANGUAGES = ['zh-CN', 'en-US', 'ru-RU'] as const;
export const SETTINGS_THEMES = ['light', 'dark', 'system'] as const;
export const SETTINGS_THEME_COLORS = [
  'brand',
  'color1',
  'color2',
  'color3',
  'color4',
  'color5',
  'color6',
  'color7',
] as const;
export const SETTINGS_USAGE_REGIONS = ['mainland-china', 'russia', 'iran', 'other'] as const;
export const SETTINGS_PROXY_MODES = ['tun', 'system-proxy'] as const;

export type UserSettings = {
  language: (typeof SETTINGS_LANGUAGES)[number];
  theme: (typeof SETTINGS_THEMES)[number];
  themeColor: (typeof SETTINGS_THEME_COLORS)[number];
  launchOnStartup: boolean;
  autoConnect: boolean;
  discordPresenceEnabled: boolean;
  usageRegion: (typeof SETTINGS_USAGE_REGIONS)[number];
  localNodesEnabled: boolean;
  proxyMode: (typeof SETTINGS_PROXY_MODES)[number];
  adBlockPrimaryEnabled: boolean;
  privacyProtectionEnabled: boolean;
  secureDns: string;
};

// Order matters: it is the order of the messages.
const ENUM_FIELDS: ReadonlyArray<readonly [keyof UserSettings, readonly string[]]> = [
  ['language', SETTINGS_LANGUAGES],
  ['theme', SETTINGS_THEMES],
  ['themeColor', SETTINGS_THEME_COLORS],
  ['usageRegion', SETTINGS_USAGE_REGIONS],
  ['proxyMode', SETTINGS_PROXY_MODES],
];

const BOOLEAN_FIELDS: ReadonlyArray<keyof UserSettings> = [
  'launchOnStartup',
  'autoConnect',
  'discordPresenceEnabled',
  'localNodesEnabled',
  'adBlockPrimaryEnabled',
  'privacyProtectionEnabled',
];

function asJson(value: unknown): string {
  if (value === undefined) return 'undefined';
  const text = JSON.stringify(value);
  return text === undefined ? String(value) : text;
}

// The defaults are compiled into the page; a wrong value must stop the build's output from
// starting rather than show up later as a broken settings view.
export function validateSettingsDefaults(defaults: unknown): UserSettings {
  const record: Record<string, unknown> =
    typeof defaults === 'object' && defaults !== null ? (defaults as Record<string, unknown>) : {};
  const messages: string[] = [];

  for (const [field, allowed] of ENUM_FIELDS) {
    const value = record[field];
    if (typeof value !== 'string' || !allowed.includes(value)) {
      messages.push(
        `settingsDefaults.${field} must be one of ${JSON.stringify(allowed)}, got ${asJson(value)}`,
      );
    }
  }
  for (const field of BOOLEAN_FIELDS) {
    const value = record[field];
    if (typeof value !== 'boolean') {
      messages.push(`settingsDefaults.${field} must be a boolean, got ${asJson(value)}`);
    }
  }
  if (typeof record.secureDns !== 'string') {
    messages.push(`settingsDefaults.secureDns must be a string, got ${asJson(record.secureDns)}`);
  }

  if (messages.length > 0) {
    throw new Error(
      ['Invalid "settingsDefaults" in brand.config.jsonc:', ...messages.map((m) => `  - ${m}`)].join(
        '\n',
      ),
    );
  }
  return defaults as UserSettings;
}
