import { describe, expect, it } from 'vitest';
import { COUNTRY_NAME_CODES } from '../../src/flags/countryNameCodes';
import { COUNTRY_NAMES_BY_SCRIPT, detectNameScript, findCountryCodes } from '../../src/flags/countrySearch';

describe('findCountryCodes', () => {
  const cases: Array<[string, unknown, string[]]> = [
    ['a Latin fragment, in table order', 'us', ['AT', 'AU', 'BY', 'CY', 'MU', 'RU', 'US']],
    ['one ideograph finds every Chinese name holding it', '美', ['AM', 'ST', 'US', 'VI']],
    ['a prefix of two names', 'ind', ['ID', 'IN']],
    ['Cyrillic aliases of two rows', 'корея', ['KP', 'KR']],
    ['upper case is read lower-cased', 'KOREA', ['KP', 'KR']],
    ['mixed-case Cyrillic searches the Cyrillic list', 'Ру', ['AW', 'BI', 'BN', 'BY', 'CM', 'GE', 'NR', 'PE', 'RO', 'RW', 'UY']],
    ['surrounding blanks are trimmed', '  japan ', ['JP']],
    ['an alias', 'britain', ['GB']],
    ['a row without an English name', 'china', []],
    ['blanks alone', '  ', []],
    ['empty', '', []],
    ['not a text', 42, []],
    ['digits search all names and find nothing', '123', []],
    ['no letter: every list is searched, the Chinese one too', '（', ['CD']],
    ['no letter: each code once', "'", ['CI']],
    ['mixed scripts match no single-script name', 'us美', []],
  ];

  it.each(cases)('%s', (_name, query, expected) => {
    expect(findCountryCodes(query)).toEqual(expected);
  });
});

describe('detectNameScript', () => {
  const cases: Array<[string, ReturnType<typeof detectNameScript>]> = [
    ['中国', 'cn'],
    ['france', 'en'],
    ['россия', 'ru'],
    ['刚果（金）', 'cn'],
    ['123 -', 'unknown'],
    ['', 'unknown'],
    ['us美', 'mixed'],
    ['rусь', 'mixed'],
  ];

  it.each(cases)('%j is %s', (text, script) => {
    expect(detectNameScript(text)).toBe(script);
  });
});

describe('COUNTRY_NAME_CODES', () => {
  it('holds 227 codes, 271 Chinese, 242 English and 221 Russian names, each in one list', () => {
    const names = Object.keys(COUNTRY_NAME_CODES);
    expect(new Set(Object.values(COUNTRY_NAME_CODES)).size).toBe(227);
    expect(COUNTRY_NAMES_BY_SCRIPT.cn).toHaveLength(271);
    expect(COUNTRY_NAMES_BY_SCRIPT.en).toHaveLength(242);
    expect(COUNTRY_NAMES_BY_SCRIPT.ru).toHaveLength(221);
    // Every name is in exactly one of the three lists, so no name sits in two tables.
    expect(names).toHaveLength(271 + 242 + 221);
    for (const name of names) {
      expect(name, name).toBe(name.toLowerCase());
      expect(['cn', 'en', 'ru'], name).toContain(detectNameScript(name));
    }
    expect(Object.values(COUNTRY_NAME_CODES).every((code) => /^[A-Z]{2}$/.test(code))).toBe(true);
  });

  it('keeps the listed aliases and gaps', () => {
    expect(COUNTRY_NAME_CODES['cote d’ivoire']).toBe('CI');
    expect(COUNTRY_NAME_CODES['curaçao']).toBe('CW');
    expect(COUNTRY_NAME_CODES['д р конго']).toBe('CD');
    expect(COUNTRY_NAME_CODES['狮城']).toBe('SG');
    const namesOf = (code: string) =>
      Object.entries(COUNTRY_NAME_CODES)
        .filter(([, c]) => c === code)
        .map(([name]) => name);
    expect(namesOf('HK')).toEqual(['香港', '港']);
    expect(namesOf('BM')).toEqual(['百慕大', '百慕大群岛', 'bermuda']);
    // A row not listed with aliases has one name per language.
    expect(namesOf('FI').map(detectNameScript)).toEqual(['cn', 'en', 'ru']);
  });
});
