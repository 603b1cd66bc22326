export const LOCALES = ['zh-CN', 'en-US', 'ru-RU'] as const;
export type Locale = (typeof LOCALES)[number];
export const DEFAULT_LOCALE: Locale = 'en-US';

const LOCALE_ALIASES: Readonly<Record<string, Locale>> = {
  en: 'en-US',
  'en-us': 'en-US',
  ru: 'ru-RU',
  'ru-ru': 'ru-RU',
  zh: 'zh-CN',
  'zh-cn': 'zh-CN',
  'zh-hans': 'zh-CN',
  'zh-hans-cn': 'zh-CN',
};

function isLocale(value: string): value is Locale {
  return (LOCALES as readonly string[]).includes(value);
}

// Null for anything that is not one of the three locales or their aliases; the caller picks the
// fallback. Regional variants such as en-GB or zh-TW are not aliases.
export function resolveLocale(value: unknown): Locale | null {
  if (typeof value !== 'string') return null;
  const trimmed = value.trim();
  if (trimmed === '') return null;
  if (isLocale(trimmed)) return trimmed;
  const lower = trimmed.toLowerCase();
  return Object.prototype.hasOwnProperty.call(LOCALE_ALIASES, lower) ? LOCALE_ALIASES[lower] : null;
}
