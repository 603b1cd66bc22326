import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { Icon, type IconProps } from '../../src/icons/Icon';
import { ICON_FACES, type IconName } from '../../src/icons/iconGlyphs';

describe('Icon', () => {
  const cases: Array<[string, IconProps, string]> = [
    ['a solid glyph', { name: 'gear' }, '<i class="fa-solid fa-gear" aria-hidden="true"></i>'],
    ['the outline check', { name: 'circle-check' }, '<i class="fa-regular fa-circle-check" aria-hidden="true"></i>'],
    ['the brand glyph', { name: 'discord' }, '<i class="fa-brands fa-discord" aria-hidden="true"></i>'],
    [
      'turning, with a class of its own',
      { name: 'spinner', spin: true, className: 'app-topbar-icon' },
      '<i class="fa-solid fa-spinner fa-spin app-topbar-icon" aria-hidden="true"></i>',
    ],
    ['a name outside the glyph set', { name: 'house' as IconName }, ''],
  ];

  it.each(cases)('%s', (_name, props, html) => {
    expect(renderToStaticMarkup(createElement(Icon, props))).toBe(html);
  });

  it('names 75 glyphs, each in one face', () => {
    const names = Object.values(ICON_FACES).flat();
    expect(names).toHaveLength(75);
    expect(new Set(names).size).toBe(75);
  });
});
