import { describe, expect, it } from 'vitest';
import enUS from '../../../src/i18n/messages/en-US.json';
import ruRU from '../../../src/i18n/messages/ru-RU.json';
import zhCN from '../../../src/i18n/messages/zh-CN.json';

type Dictionary = Record<string, string>;

const english: Dictionary = enUS;
const DICTIONARIES: ReadonlyArray<[string, Dictionary]> = [
  ['en-US', enUS],
  ['zh-CN', zhCN],
  ['ru-RU', ruRU],
];

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

function placeholders(text: string): string[] {
  return [...text.matchAll(PLACEHOLDER)].map((match) => match[1]).sort();
}

describe('the three dictionaries', () => {
  it('hold the same 490 keys in the same order', () => {
    const keys = Object.keys(enUS);
    expect(keys).toHaveLength(490);
    for (const [, dictionary] of DICTIONARIES) expect(Object.keys(dictionary)).toEqual(keys);
  });

  it('have no empty text and no brace outside a placeholder', () => {
    for (const [locale, dictionary] of DICTIONARIES) {
      for (const [key, text] of Object.entries(dictionary)) {
        expect(text.trim(), `${locale} ${key}`).not.toBe('');
        expect(text.replace(PLACEHOLDER, ''), `${locale} ${key}`).not.toMatch(/[{}]/);
      }
    }
  });

  it('name the same placeholders per key: 24 keys, 19 names', () => {
    const withPlaceholders = Object.keys(english).filter((key) => placeholders(english[key]).length);
    expect(withPlaceholders).toHaveLength(24);
    expect(new Set(withPlaceholders.flatMap((key) => placeholders(english[key]))).size).toBe(19);
    for (const [locale, dictionary] of DICTIONARIES) {
      for (const key of Object.keys(english)) {
        expect(placeholders(dictionary[key]), `${locale} ${key}`).toEqual(placeholders(english[key]));
      }
    }
  });

  it('keep the fixed tokens and the language names', () => {
    const fixed: Record<string, string> = {
      'common.currencyPlaceholder': '-',
      'common.valuePlaceholder': '--',
      'common.mbpsSuffix': 'Mbps',
      'common.gbSuffix': 'GB',
      'settings.proxyMode.option.tun': 'TUN',
      'settings.language.option.zh-CN': '中文',
      'settings.language.option.en-US': 'English',
      'settings.language.option.ru-RU': 'Русский',
    };
    for (const [locale, dictionary] of DICTIONARIES) {
      for (const [key, text] of Object.entries(fixed)) {
        expect(dictionary[key], `${locale} ${key}`).toBe(text);
      }
      // TUN is a name, never translated, wherever the English text uses it.
      for (const [key, text] of Object.entries(english)) {
        if (text.includes('TUN')) expect(dictionary[key], `${locale} ${key}`).toContain('TUN');
      }
    }
  });

  it('hold HTML only in the store fallback description', () => {
    for (const [locale, dictionary] of DICTIONARIES) {
      const withMarkup = Object.keys(dictionary).filter((key) => /[<>]/.test(dictionary[key]));
      expect(withMarkup, locale).toEqual(['store.noDescriptionHtml']);
      expect(dictionary['store.noDescriptionHtml'], locale).toMatch(/^<p>[^<>]+<\/p>$/);
    }
  });

  it('are translated: only names, units and codes read the same as in English', () => {
    const sameInEveryLanguage = new Set([
      'common.currencyPlaceholder',
      'common.valuePlaceholder',
      'common.mbpsSuffix',
      'common.gbSuffix',
      'discordPresence.node',
      'settings.language.option.zh-CN',
      'settings.language.option.en-US',
      'settings.language.option.ru-RU',
      'settings.proxyMode.option.tun',
      'checker.latencyMs',
      'checker.local.ipv4',
      'checker.local.ipv6',
      'checker.local.asn',
      'checker.table.ip',
    ]);
    for (const [locale, dictionary, script] of [
      ['zh-CN', zhCN, /\p{Script=Han}/u],
      ['ru-RU', ruRU, /\p{Script=Cyrillic}/u],
    ] as const) {
      for (const [key, text] of Object.entries(dictionary)) {
        if (sameInEveryLanguage.has(key)) continue;
        expect(text, `${locale} ${key}`).toMatch(script);
      }
    }
  });
});

describe('the dictionary modules', () => {
  it('each export only their dictionary under its name', async () => {
    const zh = await import('../../../src/i18n/locales/zh-CN');
    const ru = await import('../../../src/i18n/locales/ru-RU');
    expect(Object.keys(zh)).toEqual(['ZH_MESSAGES']);
    expect(Object.keys(ru)).toEqual(['RU_MESSAGES']);
    expect(zh.ZH_MESSAGES).toEqual(zhCN);
    expect(ru.RU_MESSAGES).toEqual(ruRU);
  });
});
