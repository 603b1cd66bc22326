import type { UserSettings } from '../../config/validateSettingsDefaults';
import type { Locale } from '../../i18n/locale';

// A change to one of these reaches a running tunnel only at its next connection.
export const RECONNECT_SETTING_KEYS = [
  'usageRegion',
  'localNodesEnabled',
  'adBlockPrimaryEnabled',
  'privacyProtectionEnabled',
  'secureDns',
] as const satisfies ReadonlyArray<keyof UserSettings>;

export type SettingsChangeSet = Partial<UserSettings>;

// Every field of the working copy, its DNS text trimmed, that differs from the baseline.
export function settingsChangeSet(working: UserSettings, baseline: UserSettings): SettingsChangeSet {
  const trimmed: UserSettings = { ...working, secureDns: working.secureDns.trim() };
  const changes: Record<string, unknown> = {};
  for (const key of Object.keys(trimmed) as Array<keyof UserSettings>) {
    if (trimmed[key] !== baseline[key]) changes[key] = trimmed[key];
  }
  return changes as SettingsChangeSet;
}

export function needsReconnect(changes: SettingsChangeSet): boolean {
  return RECONNECT_SETTING_KEYS.some((key) => Object.prototype.hasOwnProperty.call(changes, key));
}

const NUMBER_LOCALE: Readonly<Record<Locale, string>> = {
  'zh-CN': 'zh-CN',
  'ru-RU': 'ru-RU',
  'en-US': 'en-GB',
};

// "YYYY.MM.DD HH:mm" of the UTC moment, digits in the locale's number format; a text that is not
// a date is shown as it is.
export function formatBuildTime(buildTime: string, locale: Locale): string {
  const date = new Date(buildTime);
  if (Number.isNaN(date.getTime())) return buildTime;
  const parts = new Intl.DateTimeFormat(NUMBER_LOCALE[locale] ?? 'en-GB', {
    timeZone: 'UTC',
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
  }).formatToParts(date);
  const part = (type: Intl.DateTimeFormatPartTypes) => parts.find((p) => p.type === type)?.value ?? '';
  return `${part('year')}.${part('month')}.${part('day')} ${part('hour')}:${part('minute')}`;
}
