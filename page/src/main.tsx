import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { AppWindowShell } from './AppWindowShell';
import { installAppBridge } from './bridge/createAppBridge';
import './config/brandConfig';
import './styles/index.css';

installAppBridge();

const rootElement = document.getElementById('root');
if (rootElement) {
  createRoot(rootElement).render(
    <StrictMode>
      <AppWindowShell />
    </StrictMode>,
  );
}
