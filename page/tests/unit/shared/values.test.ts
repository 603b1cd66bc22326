import { describe, expect, it } from 'vitest';
import { toHttpUrl, toLenientNumber, toTrimmedText } from '../../../src/shared/values';

describe('toLenientNumber', () => {
  it.each<[string, unknown, number | null]>([
    ['a finite number', 12.5, 12.5],
    ['zero', 0, 0],
    ['a decimal text with blanks around it', ' 12.345 ', 12.345],
    ['a hexadecimal text, as the number conversion reads it', '0x10', 16],
    ['an infinite number', Infinity, null],
    ['NaN', NaN, null],
    ['a blank text, which the number conversion would read as 0', '   ', null],
    ['a text with trailing letters', '12px', null],
    ['a text that converts to infinity', '1e999', null],
    ['null', null, null],
    ['a boolean', true, null],
  ])('%s', (_name, value, expected) => {
    expect(toLenientNumber(value)).toBe(expected);
  });
});

describe('toTrimmedText', () => {
  it.each<[unknown, string | null]>([
    ['  Acme  ', 'Acme'],
    [' \n\t ', null],
    ['', null],
    [42, null],
    [undefined, null],
  ])('%j gives %j', (value, expected) => {
    expect(toTrimmedText(value)).toBe(expected);
  });
});

describe('toHttpUrl', () => {
  it.each<[string, unknown, string | null]>([
    ['normalises an https address', ' HTTPS://Example.COM/a/../b ', 'https://example.com/b'],
    ['keeps an http address with its query', 'http://example.com:8080/x?y=1', 'http://example.com:8080/x?y=1'],
    ['refuses a relative address', '/affiliates.php?aff=1', null],
    ['refuses an address without a scheme', 'example.com/aff', null],
    ['refuses a script address', 'javascript:alert(1)', null],
    ['refuses a file address', 'file:///etc/passwd', null],
    ['refuses what is not a text', 42, null],
  ])('%s', (_name, value, expected) => {
    expect(toHttpUrl(value)).toBe(expected);
  });
});
