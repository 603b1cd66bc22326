// The icon font's rules open the style sheet and the page's own rules follow, ahead of the
// sheets that views and components bring with them.
import 'virtual:icon-font.css';
import './styles/index.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { AppWindowShell } from './app/AppWindowShell';
import { blockContextMenu, consumeTrayRestoreFlag } from './app/startPage';
import { installAppBridge } from './bridge/createAppBridge';
import { brandConfig } from './config/brandConfig';
import { I18nProvider } from './i18n/I18nProvider';
import { SettingsProvider } from './settings/SettingsProvider';
import { applyTheme } from './settings/theme';

// Before anything renders, so the first frame already has the accent colour and the system's
// light or dark set.
applyTheme(brandConfig.themePrimaryColor, 'system');
blockContextMenu();
installAppBridge();
consumeTrayRestoreFlag();

const rootElement = document.getElementById('root');
if (rootElement) {
  createRoot(rootElement).render(
    <StrictMode>
      <SettingsProvider>
        <I18nProvider>
          <AppWindowShell />
        </I18nProvider>
      </SettingsProvider>
    </StrictMode>,
  );
}
