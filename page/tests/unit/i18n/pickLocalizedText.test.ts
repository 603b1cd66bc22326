import { describe, expect, it } from 'vitest';
import type { Locale } from '../../../src/i18n/locale';
import { pickLocalizedText, type LanguageWord } from '../../../src/i18n/pickLocalizedText';

const all = { chinese: ' 中文 ', english: ' English ', russian: ' Русский ' };

describe('pickLocalizedText', () => {
  it.each<[Locale, Partial<Record<LanguageWord, unknown>>, string | null]>([
    ['zh-CN', all, '中文'],
    ['en-US', all, 'English'],
    ['ru-RU', all, 'Русский'],
    ['zh-CN', { chinese: ' ', english: 'E', russian: 'R' }, 'E'],
    ['en-US', { english: '', chinese: 'C', russian: 'R' }, 'C'],
    ['ru-RU', { russian: '', english: 'E', chinese: 'C' }, 'E'],
    ['ru-RU', { russian: null, english: ' \t', chinese: 'C' }, 'C'],
    ['en-US', { chinese: '', russian: 'R' }, 'R'],
    ['zh-CN', { chinese: 5, english: '  ', russian: undefined }, null],
  ])('%s over %j gives %j', (locale, texts, expected) => {
    expect(pickLocalizedText(locale, (word) => texts[word])).toBe(expected);
  });
});
