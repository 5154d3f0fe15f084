/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_REGISTER_URL?: string;
  readonly VITE_DASHBOARD_URL?: string;
  readonly VITE_SUPPORT_EMAIL?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
