import { brandConfig } from '../config/brandConfig';
import type { UserSettings } from '../config/validateSettingsDefaults';

export type ThemePreference = UserSettings['theme'];
export type ResolvedTheme = 'light' | 'dark';

const DARK_SCHEME_QUERY = '(prefers-color-scheme: dark)';
const HEX_COLOR = /^#?([0-9a-fA-F]{6})$/;

// Page-wide: one document, one preference, at most one media-query listener.
let rememberedPreference: ThemePreference = 'dark';
let detachSchemeListener: (() => void) | null = null;

function systemPrefersDark(): boolean {
  if (typeof window.matchMedia !== 'function') return true;
  try {
    return window.matchMedia(DARK_SCHEME_QUERY).matches;
  } catch {
    return true;
  }
}

function resolveTheme(preference: ThemePreference): ResolvedTheme {
  if (preference === 'light' || preference === 'dark') return preference;
  return systemPrefersDark() ? 'dark' : 'light';
}

function writeThemeAttributes(): void {
  const root = document.documentElement;
  root.setAttribute('data-theme', resolveTheme(rememberedPreference));
  root.setAttribute('data-theme-preference', rememberedPreference);
}

function listenForSchemeChanges(): (() => void) | null {
  if (typeof window.matchMedia !== 'function') return null;
  const query = window.matchMedia(DARK_SCHEME_QUERY);
  const onChange = () => writeThemeAttributes();
  // Safari before 14 only knows the older listener methods.
  if (typeof query.addEventListener === 'function') {
    query.addEventListener('change', onChange);
    return () => query.removeEventListener('change', onChange);
  }
  query.addListener(onChange);
  return () => query.removeListener(onChange);
}

// Sets the accent colour and the light or dark set on the root element. A colour that is not six
// hexadecimal digits changes nothing, not even the remembered preference.
export function applyTheme(
  color: string,
  preference: ThemePreference = rememberedPreference,
): void {
  const match = HEX_COLOR.exec(typeof color === 'string' ? color.trim() : '');
  if (!match) return;
  const digits = match[1];
  const root = document.documentElement;
  root.style.setProperty('--app-primary-color', `#${digits}`);
  root.style.setProperty(
    '--app-primary-rgb',
    [0, 2, 4].map((at) => parseInt(digits.slice(at, at + 2), 16)).join(' '),
  );

  rememberedPreference = preference;
  writeThemeAttributes();

  detachSchemeListener?.();
  detachSchemeListener = preference === 'system' ? listenForSchemeChanges() : null;
}

export function getResolvedTheme(): ResolvedTheme {
  return document.documentElement.getAttribute('data-theme') === 'light' ? 'light' : 'dark';
}

// The colour of a `themeColor` value; a preset the branding file lacks falls back to the primary.
export function themeColorOf(themeColor: string): string {
  const presets = brandConfig.themePresetColors;
  if (themeColor !== 'brand' && Object.prototype.hasOwnProperty.call(presets, themeColor)) {
    const preset = presets[themeColor];
    if (typeof preset === 'string') return preset;
  }
  return brandConfig.themePrimaryColor;
}
