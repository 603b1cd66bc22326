import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type ThemeModule = typeof import('../../../src/settings/theme');

// A media query the test switches; it records how many listeners are attached.
class FakeSchemeQuery {
  matches = true;
  readonly listeners = new Set<() => void>();
  readonly media = '(prefers-color-scheme: dark)';
  addEventListener(_type: string, listener: () => void) {
    this.listeners.add(listener);
  }
  removeEventListener(_type: string, listener: () => void) {
    this.listeners.delete(listener);
  }
  switchTo(dark: boolean) {
    this.matches = dark;
    for (const listener of [...this.listeners]) listener();
  }
}

const root = document.documentElement;
let theme: ThemeModule;
let query: FakeSchemeQuery;

function themeAttributes() {
  return {
    theme: root.getAttribute('data-theme'),
    preference: root.getAttribute('data-theme-preference'),
  };
}

beforeEach(async () => {
  query = new FakeSchemeQuery();
  vi.stubGlobal(
    'matchMedia',
    vi.fn((media: string) => {
      expect(media).toBe('(prefers-color-scheme: dark)');
      return query;
    }),
  );
  root.removeAttribute('style');
  root.removeAttribute('data-theme');
  root.removeAttribute('data-theme-preference');
  // The preference and the listener are module-wide; every test starts from a fresh module.
  vi.resetModules();
  theme = await import('../../../src/settings/theme');
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('applyTheme colour', () => {
  it.each<[string, string, string, string]>([
    ['digits without "#" keep their case', '1FE996', '#1FE996', '31 233 150'],
    ['a trimmed colour with "#"', '  #1fe996 ', '#1fe996', '31 233 150'],
    ['another preset', '#2563eb', '#2563eb', '37 99 235'],
  ])('%s', (_name, color, primary, rgb) => {
    theme.applyTheme(color, 'light');
    expect(root.style.getPropertyValue('--app-primary-color')).toBe(primary);
    expect(root.style.getPropertyValue('--app-primary-rgb')).toBe(rgb);
  });

  it.each(['1fe99', '#1fe9966', '##1fe996', '1fe99g', ''])(
    'ignores %j entirely, the preference included',
    (color) => {
      theme.applyTheme('#1fe996', 'light');
      theme.applyTheme(color, 'dark');
      expect(root.style.getPropertyValue('--app-primary-color')).toBe('#1fe996');
      expect(themeAttributes()).toEqual({ theme: 'light', preference: 'light' });
      // The remembered preference is still light.
      theme.applyTheme('#ef4444');
      expect(themeAttributes()).toEqual({ theme: 'light', preference: 'light' });
    },
  );
});

describe('applyTheme preference', () => {
  it('remembers dark until a preference is given', () => {
    theme.applyTheme('#1fe996');
    expect(themeAttributes()).toEqual({ theme: 'dark', preference: 'dark' });
    expect(query.listeners.size).toBe(0);
  });

  it('follows the system through one listener, and drops it for a fixed preference', () => {
    query.matches = false;
    theme.applyTheme('#1fe996', 'system');
    expect(themeAttributes()).toEqual({ theme: 'light', preference: 'system' });

    theme.applyTheme('#2563eb', 'system');
    expect(query.listeners.size).toBe(1);

    query.switchTo(true);
    expect(themeAttributes()).toEqual({ theme: 'dark', preference: 'system' });
    query.switchTo(false);
    expect(theme.getResolvedTheme()).toBe('light');

    theme.applyTheme('#2563eb', 'dark');
    expect(query.listeners.size).toBe(0);
    query.switchTo(false);
    expect(themeAttributes()).toEqual({ theme: 'dark', preference: 'dark' });
  });

  it('takes the system as dark when media queries cannot be asked', () => {
    vi.stubGlobal('matchMedia', undefined);
    theme.applyTheme('#1fe996', 'system');
    expect(themeAttributes()).toEqual({ theme: 'dark', preference: 'system' });
  });

  it('reads the resolved theme from the root attribute', () => {
    for (const [attribute, resolved] of [
      ['light', 'light'],
      ['dark', 'dark'],
      ['sepia', 'dark'],
    ] as const) {
      root.setAttribute('data-theme', attribute);
      expect(theme.getResolvedTheme()).toBe(resolved);
    }
    root.removeAttribute('data-theme');
    expect(theme.getResolvedTheme()).toBe('dark');
  });
});

describe('themeColorOf', () => {
  it.each<[string, string]>([
    ['brand', '#1fe996'],
    ['color1', '#2563eb'],
    ['color7', '#ef4444'],
    ['color9', '#1fe996'],
    ['toString', '#1fe996'],
  ])('%s gives %s', (value, color) => {
    expect(theme.themeColorOf(value)).toBe(color);
  });
});
