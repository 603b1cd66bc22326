import { describe, expect, it } from 'vitest';
import { stripJsonComments } from '../../src/config/stripJsonComments';

describe('stripJsonComments', () => {
  const cases: Array<[string, string, string]> = [
    ['line comment ends at a line feed, which stays', 'a // note\nb', 'a \nb'],
    ['line comment ends at a carriage return, which stays', 'a // note\r\nb', 'a \r\nb'],
    ['line comment at the end of the text', '{"a":1} // end', '{"a":1} '],
    ['block comment inline', '{/* x */"a":1}', '{"a":1}'],
    ['block comment over lines takes its line breaks with it', 'a/* x\ny */b', 'ab'],
    ['empty block comment', 'a/**/b', 'ab'],
    ['block comment whose opening slash is not a closing one', 'a/*/ x */b', 'ab'],
    ['unclosed block comment swallows the rest', '{"a":1} /* open\n"b":2}', '{"a":1} '],
    ['comment markers inside a string stay', '{"u":"http://x/*y*/"}', '{"u":"http://x/*y*/"}'],
    ['escaped quote does not close the string', '{"a":"\\"//x"} // c', '{"a":"\\"//x"} '],
    ['escaped backslash before the closing quote', '{"a":"\\\\"} // c', '{"a":"\\\\"} '],
    ['a lone slash is copied', '{"a": 1 / 2}', '{"a": 1 / 2}'],
    ['unclosed string is copied to the end', '"abc // not a comment', '"abc // not a comment'],
  ];

  it.each(cases)('%s', (_name, input, expected) => {
    expect(stripJsonComments(input)).toBe(expected);
  });

  it('turns a commented configuration into parseable JSON', () => {
    const text = [
      '// header',
      '{',
      '  /* block */ "url": "https://example.test/a//b", // trailing',
      '  "n": 2',
      '}',
    ].join('\n');
    expect(JSON.parse(stripJsonComments(text))).toEqual({ url: 'https://example.test/a//b', n: 2 });
  });
});
