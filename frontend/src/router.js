import { createRouter, createWebHistory } from 'vue-router'

export const routes = [
  { path: '/', redirect: '/init' },
  { path: '/init', name: 'init', component: () => import('./views/InitView.vue') },
  { path: '/login', name: 'login', component: () => import('./views/LoginView.vue') },
  { path: '/eula', name: 'eula', component: () => import('./views/EulaView.vue') },
  { path: '/launch-game', name: 'launch-game', component: () => import('./views/LaunchGameView.vue') },
  { path: '/settings', name: 'settings', component: () => import('./views/SettingsView.vue') },
  { path: '/uninstall', name: 'uninstall', component: () => import('./views/UninstallView.vue') },
  { path: '/launcher-update', name: 'launcher-update', component: () => import('./views/LauncherUpdateView.vue') },
  { path: '/error', name: 'error', component: () => import('./views/ErrorView.vue') },
  { path: '/validation-error', name: 'validation-error', component: () => import('./views/ValidationErrorView.vue') },
  // The shell may load the page under another path (e.g. /index.html); start up from there too.
  { path: '/:unknown(.*)*', redirect: '/init' },
]

export function createLauncherRouter(history = createWebHistory()) {
  return createRouter({ history, routes })
}
