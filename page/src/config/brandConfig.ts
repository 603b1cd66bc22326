import brandConfigText from '../../brand.config.jsonc?raw';
import { stripJsonComments } from './stripJsonComments';
import { validateSettingsDefaults, type UserSettings } from './validateSettingsDefaults';

export type ThemePresetColors = Record<string, string>;

export type BrandConfig = {
  appName: string;
  themePrimaryColor: string;
  themePresetColors: ThemePresetColors;
};

type BrandConfigFile = {
  identity: { appName: string };
  theme: { primaryColor: string; presetColors: ThemePresetColors };
  settingsDefaults: unknown;
};

export function parseBrandConfig(text: string): {
  brandConfig: BrandConfig;
  settingsDefaults: UserSettings;
} {
  const file = JSON.parse(stripJsonComments(text)) as BrandConfigFile;
  const settingsDefaults = validateSettingsDefaults(file.settingsDefaults);
  return {
    brandConfig: {
      appName: file.identity.appName,
      themePrimaryColor: file.theme.primaryColor,
      themePresetColors: file.theme.presetColors,
    },
    settingsDefaults,
  };
}

// Evaluated when the main script loads: an invalid file throws here and nothing renders.
const parsed = parseBrandConfig(brandConfigText);

export const brandConfig: BrandConfig = parsed.brandConfig;
export const settingsDefaults: UserSettings = parsed.settingsDefaults;
