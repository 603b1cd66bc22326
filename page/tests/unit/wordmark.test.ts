import { describe, expect, it } from 'vitest';
import { WORDMARK } from '../../src/assets/wordmark';

function svgOf(url: string): string {
  const prefix = 'data:image/svg+xml,';
  expect(url.startsWith(prefix)).toBe(true);
  return decodeURIComponent(url.slice(prefix.length));
}

function shapesOf(svg: string): string[] {
  return [...svg.matchAll(/<path ([^>]*?) d="/g)].map((m) => m[1]);
}

describe('WORDMARK', () => {
  it('has two 1200 by 325 variants of three shapes that differ only in the letters', () => {
    const light = svgOf(WORDMARK.light);
    const dark = svgOf(WORDMARK.dark);
    for (const svg of [light, dark]) {
      expect(svg).toMatch(/^<svg [^>]*viewBox="0 0 1200 325"/);
      expect(svg).not.toMatch(/<text|<image|href=/);
    }
    expect(shapesOf(light)).toEqual([
      'fill="#888888" fill-rule="evenodd"',
      'fill="#009C58"',
      'fill="#FFFFFF" fill-opacity="0.5"',
    ]);
    expect(shapesOf(dark)[0]).toBe('fill="#FFFFFF" fill-rule="evenodd"');
    expect(dark.replace('#FFFFFF', '#888888')).toBe(light);
  });
});
