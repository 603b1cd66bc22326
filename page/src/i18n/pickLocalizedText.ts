import type { Locale } from './locale';
import { toTrimmedText } from '../shared/values';

export type LanguageWord = 'chinese' | 'english' | 'russian';

const LANGUAGE_ORDER: Readonly<Record<Locale, readonly LanguageWord[]>> = {
  'zh-CN': ['chinese', 'english', 'russian'],
  'en-US': ['english', 'chinese', 'russian'],
  'ru-RU': ['russian', 'english', 'chinese'],
};

// Picks one language out of a three-language text of the account service: the locale's own
// language first, then the others in a fixed order.
export function pickLocalizedText(
  locale: Locale,
  read: (word: LanguageWord) => unknown,
): string | null {
  for (const word of LANGUAGE_ORDER[locale]) {
    const text = toTrimmedText(read(word));
    if (text !== null) return text;
  }
  return null;
}
