import { describe, expect, it } from 'vitest';
import { resolveLocale } from '../../../src/i18n/locale';

describe('resolveLocale', () => {
  it.each<[unknown, string | null]>([
    ['en-US', 'en-US'],
    ['zh-CN', 'zh-CN'],
    ['ru-RU', 'ru-RU'],
    ['EN-us', 'en-US'],
    ['  en  ', 'en-US'],
    [' ru-RU ', 'ru-RU'],
    ['RU', 'ru-RU'],
    ['zh-Hans-CN', 'zh-CN'],
    ['zh-hans', 'zh-CN'],
    ['ZH', 'zh-CN'],
    ['en-GB', null],
    ['zh-TW', null],
    ['zh-Hant', null],
    ['ru-UA', null],
    ['de', null],
    ['constructor', null],
    ['', null],
    ['   ', null],
    [42, null],
    [null, null],
  ])('%j gives %j', (value, expected) => {
    expect(resolveLocale(value)).toBe(expected);
  });
});
