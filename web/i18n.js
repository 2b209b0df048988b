/* Text tables of the page. Portuguese is the complete table the others fall
   back on; every table keeps the same keys in the same order so that a
   missing translation is easy to spot in review. Texts hold no markup:
   placeholders are names in braces. The lookups read the page language
   from State and the number and date formats are written here too. */
var I18n = (function () {
  'use strict';

  var TEXTS = {
    pt: {
      locale: 'pt-BR',
      'nav.home': 'Início',
      'nav.news': 'Notícias',
      'nav.updates': 'Atualizações',
      'nav.calendar': 'Calendário',
      'nav.store': 'Loja',
      'nav.site': 'Site',
      'nav.settings': 'Ajustes',
      'top.launcher': 'Launcher',
      'top.online': 'online',
      'top.offline': 'Servidor offline',
      'top.updateLauncher': 'Atualizar launcher',
      'top.downloadingLauncher': 'Baixando launcher {p}%',
      'top.minimize': 'Minimizar',
      'top.close': 'Fechar',
      'top.notices': 'Avisos',
      'home.readMore': 'Saiba mais',
      'home.updates': 'Atualizações',
      'home.news': 'Notícias',
      'home.servers': 'Servidores',
      'home.ms': 'ms',
      'home.playersOnline': '{n} online',
      'home.offline': 'Offline',
      'home.noWorlds': 'Nenhum servidor disponível.',
      'home.watchCast': 'Assistir casts',
      'home.clips': 'Clips',
      'home.slide': 'Destaque {n} de {total}',
      'home.needGame': 'Instale o jogo para assistir casts e clips.',
      'home.waitUpdate': 'Espere a atualização terminar.',
      'play.play': 'Jogar',
      'play.install': 'Instalar',
      'play.update': 'Atualizar',
      'play.checking': 'Verificando',
      'play.updating': 'Atualizando',
      'play.running': 'Jogando',
      'play.another': 'Abrir outro',
      'play.runningMc': 'Jogo aberto. Multi-client é permitido: abra mais um.',
      'play.retry': 'Tentar de novo',
      'play.chooseFolder': 'Escolher pasta',
      'play.pause': 'Pausar',
      'play.resume': 'Continuar',
      'play.ready': 'Tudo pronto. Versão {v}.',
      'play.readyOffline': 'Sem conexão com o servidor de atualização. Jogando com a versão instalada.',
      'play.needInstall': 'Download de {size} para instalar o jogo.',
      'play.needUpdate': 'Nova atualização disponível: {size}.',
      'play.progress': '{done} de {total}',
      'play.speed': '{speed}/s',
      'play.eta': '{eta} restantes',
      'play.files': '{a}/{b} arquivos',
      'play.verifyingDetail': 'Conferindo {done} de {total}',
      'play.pausedDetail': 'Download pausado em {p}%. O que já foi baixado não se perde.',
      'play.checkingDetail': 'Procurando atualizações...',
      'play.runningDetail': 'O jogo está aberto.',
      'play.justUpdated': 'Atualização concluída!',
      'notice.moved-aside': 'Uma pasta de outro usuário estava no caminho do jogo e foi movida para o lado.',
      'err.offline': 'Não foi possível conectar ao servidor de atualização. Verifique sua internet.',
      'err.game-running': 'Feche o jogo para atualizar.',
      'err.disk-space': 'Espaço em disco insuficiente na pasta do jogo.',
      'err.hash': 'Um arquivo chegou corrompido várias vezes. Tente de novo.',
      'err.generic': 'Falha na atualização: {msg}',
      'err.http': 'O servidor de atualização respondeu com um erro. Tente de novo em instantes.',
      'err.download': 'O download foi interrompido. Tente de novo.',
      'err.size': 'Um arquivo chegou com o tamanho errado. Tente de novo.',
      'err.io': 'Não foi possível gravar os arquivos do jogo. Tente de novo.',
      'err.error': 'Algo deu errado na atualização. Tente de novo.',
      'err.aborted': 'A operação foi interrompida.',
      'err.bad-manifest': 'A lista de arquivos desta versão veio com defeito. Tente de novo mais tarde.',
      'err.folder-foreign': 'A pasta do jogo pertence a outro usuário. Escolha outra pasta.',
      'err.folder-writable': 'Outros usuários podem alterar a pasta do jogo. Escolha outra pasta.',
      'err.read-only': 'Não é possível gravar na pasta do jogo. Escolha outra pasta.',
      'err.folder-missing': 'A pasta do jogo não foi encontrada; o disco dela pode ter sido removido. Escolha outra pasta ou tente de novo.',
      'err.bad-folder-name': 'O nome da pasta do jogo tem caracteres que não podem ser lidos. Escolha outra pasta.',
      'refusal.busy': 'Espere a verificação ou a atualização terminar.',
      'refusal.not-ready': 'O jogo ainda não está pronto para abrir.',
      'refusal.bad-args': 'O jogo não aceita essas opções de início.',
      'refusal.missing-exe': 'O programa do jogo não foi encontrado. Use Verificar em Ajustes.',
      'refusal.generic': 'O pedido foi recusado.',
      'refusal.settings-not-saved': 'Não foi possível gravar os ajustes; a mudança vale até o launcher fechar.',
      'install.title': 'Instalar Veldmoor',
      'install.text': 'O jogo será instalado na pasta abaixo. Você pode mudar depois em Ajustes.',
      'install.free': 'Espaço livre: {size}',
      'install.size': 'Download: {size}',
      'install.change': 'Alterar pasta',
      'install.go': 'Instalar agora',
      'common.cancel': 'Cancelar',
      'common.openSite': 'Abrir no site',
      'common.back': 'Voltar',
      'common.dismiss': 'Fechar aviso',
      'detail.space': '{free} livres, {need} necessários',
      'detail.files': 'cabem {free} arquivos, são necessários {need}',
      'news.title': 'Notícias',
      'news.empty': 'Nenhuma notícia por enquanto.',
      'updates.title': 'Notas de atualização',
      'updates.kicker': 'Notas de atualização',
      'updates.client': 'Cliente',
      'updates.server': 'Servidor',
      'updates.empty': 'Nenhuma nota nesta categoria.',
      'updates.prevPage': 'Página anterior',
      'updates.nextPage': 'Próxima página',
      'cal.title': 'Calendário de eventos',
      'cal.today': 'Hoje',
      'cal.monthEvents': 'Eventos do mês',
      'cal.none': 'Nenhum evento neste mês.',
      'cal.weekly': 'Toda semana',
      'cal.daily': 'Todo dia',
      'cal.footnote': '* O evento começa/termina no server save deste dia.',
      'cal.prevMonth': 'Mês anterior',
      'cal.nextMonth': 'Próximo mês',
      'set.title': 'Ajustes',
      'set.game': 'Jogo',
      'set.folder': 'Pasta do jogo',
      'set.change': 'Alterar',
      'set.default': 'Padrão',
      'set.open': 'Abrir pasta',
      'set.repair': 'Verificar e reparar arquivos',
      'set.repairHint': 'Confere todos os arquivos e baixa de novo o que estiver faltando ou corrompido.',
      'set.version': 'Versão instalada',
      'set.notInstalled': 'não instalado',
      'set.onPlay': 'Ao abrir o jogo',
      'set.onPlay.minimize': 'Minimizar o launcher',
      'set.onPlay.tray': 'Esconder na bandeja',
      'set.onPlay.keep': 'Manter aberto',
      'set.onPlay.close': 'Fechar o launcher',
      'set.launcher': 'Launcher',
      'set.autoUpdate': 'Atualizar o jogo automaticamente',
      'set.closeToTray': 'Fechar (X) esconde na bandeja',
      'set.startWithWindows': 'Iniciar ao entrar na sessão',
      'set.concurrency': 'Downloads simultâneos',
      'set.language': 'Idioma',
      'set.launcherVersion': 'Versão do launcher',
      'set.checkLauncher': 'Procurar atualização',
      'self.latest': 'Você está na versão mais recente.',
      'self.checking': 'Procurando...',
      'self.ready': 'Versão {v} pronta. Reinicie para instalar.',
      'self.error': 'Não foi possível procurar atualização.',
      'toast.launchFailed': 'Não foi possível abrir o jogo.',
      'time.s': '{n}s',
      'time.m': '{n} min',
      'time.h': '{h}h {m}min'
    },
    en: {
      locale: 'en-US',
      'nav.home': 'Home',
      'nav.news': 'News',
      'nav.updates': 'Updates',
      'nav.calendar': 'Calendar',
      'nav.store': 'Store',
      'nav.site': 'Website',
      'nav.settings': 'Settings',
      'top.launcher': 'Launcher',
      'top.online': 'online',
      'top.offline': 'Server offline',
      'top.updateLauncher': 'Update launcher',
      'top.downloadingLauncher': 'Downloading launcher {p}%',
      'top.minimize': 'Minimize',
      'top.close': 'Close',
      'top.notices': 'Notices',
      'home.readMore': 'Read more',
      'home.updates': 'Updates',
      'home.news': 'News',
      'home.servers': 'Servers',
      'home.ms': 'ms',
      'home.playersOnline': '{n} online',
      'home.offline': 'Offline',
      'home.noWorlds': 'No servers available.',
      'home.watchCast': 'Watch casts',
      'home.clips': 'Clips',
      'home.slide': 'Slide {n} of {total}',
      'home.needGame': 'Install the game to watch casts and clips.',
      'home.waitUpdate': 'Wait for the update to finish.',
      'play.play': 'Play',
      'play.install': 'Install',
      'play.update': 'Update',
      'play.checking': 'Checking',
      'play.updating': 'Updating',
      'play.running': 'Playing',
      'play.another': 'Open another',
      'play.runningMc': 'Game open. Multi-client is allowed: open another one.',
      'play.retry': 'Try again',
      'play.chooseFolder': 'Choose folder',
      'play.pause': 'Pause',
      'play.resume': 'Resume',
      'play.ready': 'All set. Version {v}.',
      'play.readyOffline': 'Could not reach the update server. Playing the installed version.',
      'play.needInstall': '{size} download to install the game.',
      'play.needUpdate': 'New update available: {size}.',
      'play.progress': '{done} of {total}',
      'play.speed': '{speed}/s',
      'play.eta': '{eta} left',
      'play.files': '{a}/{b} files',
      'play.verifyingDetail': 'Verifying {done} of {total}',
      'play.pausedDetail': 'Download paused at {p}%. Nothing downloaded so far is lost.',
      'play.checkingDetail': 'Looking for updates...',
      'play.runningDetail': 'The game is open.',
      'play.justUpdated': 'Update complete!',
      'notice.moved-aside': 'A folder of another user was in the game\'s way and was moved aside.',
      'err.offline': 'Could not reach the update server. Check your internet connection.',
      'err.game-running': 'Close the game to update.',
      'err.disk-space': 'Not enough disk space in the game folder.',
      'err.hash': 'A file arrived corrupted several times. Please try again.',
      'err.generic': 'Update failed: {msg}',
      'err.http': 'The update server answered with an error. Try again in a moment.',
      'err.download': 'The download was interrupted. Please try again.',
      'err.size': 'A file arrived with the wrong size. Please try again.',
      'err.io': 'The game files could not be written. Please try again.',
      'err.error': 'Something went wrong with the update. Please try again.',
      'err.aborted': 'The operation was stopped.',
      'err.bad-manifest': 'This release\'s file list arrived broken. Please try again later.',
      'err.folder-foreign': 'The game folder belongs to another user. Choose another folder.',
      'err.folder-writable': 'Other users can change the game folder. Choose another folder.',
      'err.read-only': 'The game folder cannot be written to. Choose another folder.',
      'err.folder-missing': 'The game folder is missing; its disk may have been removed. Choose another folder or try again.',
      'err.bad-folder-name': 'The game folder\'s name has characters that cannot be read. Choose another folder.',
      'refusal.busy': 'Wait for the check or the update to finish.',
      'refusal.not-ready': 'The game is not ready to open yet.',
      'refusal.bad-args': 'The game does not accept these start options.',
      'refusal.missing-exe': 'The game\'s program is missing. Use Verify in Settings.',
      'refusal.generic': 'The request was refused.',
      'refusal.settings-not-saved': 'The settings could not be saved; the change lasts until the launcher closes.',
      'install.title': 'Install Veldmoor',
      'install.text': 'The game will be installed in the folder below. You can change it later in Settings.',
      'install.free': 'Free space: {size}',
      'install.size': 'Download: {size}',
      'install.change': 'Change folder',
      'install.go': 'Install now',
      'common.cancel': 'Cancel',
      'common.openSite': 'Open on website',
      'common.back': 'Back',
      'common.dismiss': 'Dismiss notice',
      'detail.space': '{free} free, {need} needed',
      'detail.files': 'room for {free} files, {need} needed',
      'news.title': 'News',
      'news.empty': 'No news yet.',
      'updates.title': 'Patch notes',
      'updates.kicker': 'Patch notes',
      'updates.client': 'Client',
      'updates.server': 'Server',
      'updates.empty': 'No notes in this category.',
      'updates.prevPage': 'Previous page',
      'updates.nextPage': 'Next page',
      'cal.title': 'Event calendar',
      'cal.today': 'Today',
      'cal.monthEvents': 'Events this month',
      'cal.none': 'No events this month.',
      'cal.weekly': 'Every week',
      'cal.daily': 'Every day',
      'cal.footnote': '* The event starts/ends at the server save of this day.',
      'cal.prevMonth': 'Previous month',
      'cal.nextMonth': 'Next month',
      'set.title': 'Settings',
      'set.game': 'Game',
      'set.folder': 'Game folder',
      'set.change': 'Change',
      'set.default': 'Default',
      'set.open': 'Open folder',
      'set.repair': 'Verify and repair files',
      'set.repairHint': 'Checks every file and downloads again whatever is missing or corrupted.',
      'set.version': 'Installed version',
      'set.notInstalled': 'not installed',
      'set.onPlay': 'When the game opens',
      'set.onPlay.minimize': 'Minimize the launcher',
      'set.onPlay.tray': 'Hide in the tray',
      'set.onPlay.keep': 'Keep open',
      'set.onPlay.close': 'Close the launcher',
      'set.launcher': 'Launcher',
      'set.autoUpdate': 'Update the game automatically',
      'set.closeToTray': 'Closing (X) hides in the tray',
      'set.startWithWindows': 'Start at login',
      'set.concurrency': 'Parallel downloads',
      'set.language': 'Language',
      'set.launcherVersion': 'Launcher version',
      'set.checkLauncher': 'Check for update',
      'self.latest': 'You are on the latest version.',
      'self.checking': 'Checking...',
      'self.ready': 'Version {v} is ready. Restart to install.',
      'self.error': 'Could not check for updates.',
      'toast.launchFailed': 'Could not open the game.',
      'time.s': '{n}s',
      'time.m': '{n} min',
      'time.h': '{h}h {m}min'
    },
    es: {
      locale: 'es-ES',
      'nav.home': 'Inicio',
      'nav.news': 'Noticias',
      'nav.updates': 'Actualizaciones',
      'nav.calendar': 'Calendario',
      'nav.store': 'Tienda',
      'nav.site': 'Sitio web',
      'nav.settings': 'Ajustes',
      'top.launcher': 'Launcher',
      'top.online': 'en línea',
      'top.offline': 'Servidor fuera de línea',
      'top.updateLauncher': 'Actualizar launcher',
      'top.downloadingLauncher': 'Descargando launcher {p}%',
      'top.minimize': 'Minimizar',
      'top.close': 'Cerrar',
      'top.notices': 'Avisos',
      'home.readMore': 'Ver más',
      'home.updates': 'Actualizaciones',
      'home.news': 'Noticias',
      'home.servers': 'Servidores',
      'home.ms': 'ms',
      'home.playersOnline': '{n} en línea',
      'home.offline': 'Fuera de línea',
      'home.noWorlds': 'No hay servidores disponibles.',
      'home.watchCast': 'Ver casts',
      'home.clips': 'Clips',
      'home.slide': 'Destacado {n} de {total}',
      'home.needGame': 'Instala el juego para ver casts y clips.',
      'home.waitUpdate': 'Espera a que termine la actualización.',
      'play.play': 'Jugar',
      'play.install': 'Instalar',
      'play.update': 'Actualizar',
      'play.checking': 'Verificando',
      'play.updating': 'Actualizando',
      'play.running': 'Jugando',
      'play.another': 'Abrir otro',
      'play.runningMc': 'Juego abierto. Se permite multi-cliente: abre otro.',
      'play.retry': 'Reintentar',
      'play.chooseFolder': 'Elegir carpeta',
      'play.pause': 'Pausar',
      'play.resume': 'Continuar',
      'play.ready': 'Todo listo. Versión {v}.',
      'play.readyOffline': 'Sin conexión con el servidor de actualización. Se usará la versión instalada.',
      'play.needInstall': 'Descarga de {size} para instalar el juego.',
      'play.needUpdate': 'Nueva actualización disponible: {size}.',
      'play.progress': '{done} de {total}',
      'play.speed': '{speed}/s',
      'play.eta': 'quedan {eta}',
      'play.files': '{a}/{b} archivos',
      'play.verifyingDetail': 'Revisando {done} de {total}',
      'play.pausedDetail': 'Descarga en pausa en {p}%. Lo descargado no se pierde.',
      'play.checkingDetail': 'Buscando actualizaciones...',
      'play.runningDetail': 'El juego está abierto.',
      'play.justUpdated': '¡Actualización completa!',
      'notice.moved-aside': 'Una carpeta de otro usuario estaba en el camino del juego y se movió a un lado.',
      'err.offline': 'No se pudo conectar al servidor de actualización. Revisa tu internet.',
      'err.game-running': 'Cierra el juego para actualizar.',
      'err.disk-space': 'No hay espacio suficiente en la carpeta del juego.',
      'err.hash': 'Un archivo llegó dañado varias veces. Inténtalo de nuevo.',
      'err.generic': 'Fallo en la actualización: {msg}',
      'err.http': 'El servidor de actualización respondió con un error. Inténtalo de nuevo en unos instantes.',
      'err.download': 'La descarga se interrumpió. Inténtalo de nuevo.',
      'err.size': 'Un archivo llegó con un tamaño incorrecto. Inténtalo de nuevo.',
      'err.io': 'No se pudieron escribir los archivos del juego. Inténtalo de nuevo.',
      'err.error': 'Algo salió mal en la actualización. Inténtalo de nuevo.',
      'err.aborted': 'La operación se interrumpió.',
      'err.bad-manifest': 'La lista de archivos de esta versión llegó dañada. Inténtalo más tarde.',
      'err.folder-foreign': 'La carpeta del juego pertenece a otro usuario. Elige otra carpeta.',
      'err.folder-writable': 'Otros usuarios pueden modificar la carpeta del juego. Elige otra carpeta.',
      'err.read-only': 'No se puede escribir en la carpeta del juego. Elige otra carpeta.',
      'err.folder-missing': 'No se encuentra la carpeta del juego; puede que se haya quitado su disco. Elige otra carpeta o inténtalo de nuevo.',
      'err.bad-folder-name': 'El nombre de la carpeta del juego tiene caracteres que no se pueden leer. Elige otra carpeta.',
      'refusal.busy': 'Espera a que termine la verificación o la actualización.',
      'refusal.not-ready': 'El juego aún no está listo para abrir.',
      'refusal.bad-args': 'El juego no acepta esas opciones de inicio.',
      'refusal.missing-exe': 'No se encuentra el programa del juego. Usa Verificar en Ajustes.',
      'refusal.generic': 'Se rechazó la solicitud.',
      'refusal.settings-not-saved': 'No se pudieron guardar los ajustes; el cambio dura hasta que se cierre el launcher.',
      'install.title': 'Instalar Veldmoor',
      'install.text': 'El juego se instalará en la carpeta de abajo. Puedes cambiarla después en Ajustes.',
      'install.free': 'Espacio libre: {size}',
      'install.size': 'Descarga: {size}',
      'install.change': 'Cambiar carpeta',
      'install.go': 'Instalar ahora',
      'common.cancel': 'Cancelar',
      'common.openSite': 'Abrir en el sitio',
      'common.back': 'Volver',
      'common.dismiss': 'Cerrar aviso',
      'detail.space': '{free} libres, {need} necesarios',
      'detail.files': 'caben {free} archivos, se necesitan {need}',
      'news.title': 'Noticias',
      'news.empty': 'Aún no hay noticias.',
      'updates.title': 'Notas de actualización',
      'updates.kicker': 'Notas de actualización',
      'updates.client': 'Cliente',
      'updates.server': 'Servidor',
      'updates.empty': 'No hay notas en esta categoría.',
      'updates.prevPage': 'Página anterior',
      'updates.nextPage': 'Página siguiente',
      'cal.title': 'Calendario de eventos',
      'cal.today': 'Hoy',
      'cal.monthEvents': 'Eventos del mes',
      'cal.none': 'No hay eventos este mes.',
      'cal.weekly': 'Cada semana',
      'cal.daily': 'Todos los días',
      'cal.footnote': '* El evento empieza/termina en el server save de este día.',
      'cal.prevMonth': 'Mes anterior',
      'cal.nextMonth': 'Mes siguiente',
      'set.title': 'Ajustes',
      'set.game': 'Juego',
      'set.folder': 'Carpeta del juego',
      'set.change': 'Cambiar',
      'set.default': 'Predeterminada',
      'set.open': 'Abrir carpeta',
      'set.repair': 'Verificar y reparar archivos',
      'set.repairHint': 'Revisa todos los archivos y vuelve a descargar lo que falte o esté dañado.',
      'set.version': 'Versión instalada',
      'set.notInstalled': 'no instalado',
      'set.onPlay': 'Al abrir el juego',
      'set.onPlay.minimize': 'Minimizar el launcher',
      'set.onPlay.tray': 'Ocultar en la bandeja',
      'set.onPlay.keep': 'Mantener abierto',
      'set.onPlay.close': 'Cerrar el launcher',
      'set.launcher': 'Launcher',
      'set.autoUpdate': 'Actualizar el juego automáticamente',
      'set.closeToTray': 'Cerrar (X) oculta en la bandeja',
      'set.startWithWindows': 'Iniciar al iniciar sesión',
      'set.concurrency': 'Descargas simultáneas',
      'set.language': 'Idioma',
      'set.launcherVersion': 'Versión del launcher',
      'set.checkLauncher': 'Buscar actualización',
      'self.latest': 'Tienes la versión más reciente.',
      'self.checking': 'Buscando...',
      'self.ready': 'Versión {v} lista. Reinicia para instalar.',
      'self.error': 'No se pudo buscar actualización.',
      'toast.launchFailed': 'No se pudo abrir el juego.',
      'time.s': '{n}s',
      'time.m': '{n} min',
      'time.h': '{h}h {m}min'
    }
  };

  /* How each table's language writes numbers and dates, as Intl writes them
     for its locale (CLDR): the page formats them itself, so the web process
     never loads the locale data and formatters of Intl. `group` is the
     thousands separator, used from `minGroup` integer digits on (Spanish
     writes 1234 but 12.345); `monthYear` places the long month and the year. */
  var FORMATS = {
    pt: {
      decimal: ',', group: '.', minGroup: 4, monthYear: '{m} de {y}',
      months: ['jan.', 'fev.', 'mar.', 'abr.', 'mai.', 'jun.', 'jul.', 'ago.', 'set.', 'out.', 'nov.', 'dez.'],
      monthsLong: ['janeiro', 'fevereiro', 'março', 'abril', 'maio', 'junho', 'julho', 'agosto', 'setembro', 'outubro', 'novembro', 'dezembro'],
      days: ['dom.', 'seg.', 'ter.', 'qua.', 'qui.', 'sex.', 'sáb.'],
      daysLong: ['domingo', 'segunda-feira', 'terça-feira', 'quarta-feira', 'quinta-feira', 'sexta-feira', 'sábado']
    },
    en: {
      decimal: '.', group: ',', minGroup: 4, monthYear: '{m} {y}',
      months: ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'],
      monthsLong: ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'],
      days: ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'],
      daysLong: ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday']
    },
    es: {
      decimal: ',', group: '.', minGroup: 5, monthYear: '{m} de {y}',
      months: ['ene', 'feb', 'mar', 'abr', 'may', 'jun', 'jul', 'ago', 'sept', 'oct', 'nov', 'dic'],
      monthsLong: ['enero', 'febrero', 'marzo', 'abril', 'mayo', 'junio', 'julio', 'agosto', 'septiembre', 'octubre', 'noviembre', 'diciembre'],
      days: ['dom', 'lun', 'mar', 'mié', 'jue', 'vie', 'sáb'],
      daysLong: ['domingo', 'lunes', 'martes', 'miércoles', 'jueves', 'viernes', 'sábado']
    }
  };

  /* ---------- lookups and formats ---------- */

  function lang() {
    var l = State.settings && State.settings.language;
    return typeof l === 'string' && Util.has(TEXTS, l) ? l : 'pt';
  }

  function locale() { return TEXTS[lang()].locale; }

  function t(key, vars) {
    var tb = TEXTS[lang()], s;
    if (key !== 'locale' && Util.has(tb, key)) s = tb[key];
    else if (key !== 'locale' && Util.has(TEXTS.pt, key)) s = TEXTS.pt[key];
    else s = String(key);
    if (vars) {
      Object.keys(vars).forEach(function (name) {
        s = s.split('{' + name + '}').join(String(vars[name]));
      });
    }
    return s;
  }

  function L(x) {
    if (x == null) return '';
    if (typeof x === 'string') return x;
    if (typeof x !== 'object') return String(x);
    var order = [lang(), 'pt', 'en'];
    for (var i = 0; i < order.length; i++) {
      if (Util.nonEmpty(x[order[i]])) return x[order[i]];
    }
    var keys = Object.keys(x);
    return keys.length && typeof x[keys[0]] === 'string' ? x[keys[0]] : '';
  }

  function formats() { return FORMATS[lang()]; }

  // v in the page language with at most `digits` decimals, rounded half away
  // from zero from its shortest decimal form, as Intl rounds. A value whose
  // shortest form has an exponent (beyond 1e21 or below 1e-6) goes to Intl.
  function fmtNumber(v, digits) {
    var s = String(Math.abs(v));
    if (s.indexOf('e') >= 0) return v.toLocaleString(locale(), { minimumFractionDigits: 0, maximumFractionDigits: digits });
    var dot = s.indexOf('.');
    var whole = dot < 0 ? s : s.slice(0, dot), frac = dot < 0 ? '' : s.slice(dot + 1);
    if (frac.length > digits) {
      var up = frac.charAt(digits) >= '5', d = (whole + frac.slice(0, digits)).split('');
      for (var i = d.length - 1; up && i >= 0; i--) {
        if (d[i] === '9') d[i] = '0';
        else { d[i] = String(+d[i] + 1); up = false; }
      }
      if (up) d.unshift('1');
      whole = d.slice(0, d.length - digits).join('');
      frac = d.slice(d.length - digits).join('');
    }
    frac = frac.replace(/0+$/, '');
    var f = formats();
    if (whole.length >= f.minGroup) whole = whole.replace(/\B(?=(\d{3})+$)/g, f.group);
    return (v < 0 || Object.is(v, -0) ? '-' : '') + whole + (frac ? f.decimal + frac : '');
  }

  function num(n) {
    var v = Number(n);
    return isFinite(v) ? fmtNumber(v, 3) : String(n);
  }

  function fmtBytes(n) {
    var v = Number(n);
    if (n == null || !isFinite(v) || v <= 0) v = 0;
    var units = ['B', 'KB', 'MB', 'GB'], i = 0;
    while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
    var digits = i >= 2 ? 1 : 0;
    return fmtNumber(v, digits) + ' ' + units[i];
  }

  function fmtTime(sec) {
    if (sec == null) return '';
    var v = Number(sec);
    if (!isFinite(v)) return '';
    if (v < 60) return t('time.s', { n: Math.max(1, Math.round(v)) });
    var m = Math.round(v / 60);
    if (m < 60) return t('time.m', { n: m });
    return t('time.h', { h: Math.floor(m / 60), m: m % 60 });
  }

  function parseDate(s) {
    if (typeof s !== 'string' || s === '') return null;
    var m = /^(\d{4})-(\d{2})-(\d{2})/.exec(s);
    if (!m) return null;
    var y = +m[1], mo = +m[2] - 1, d = +m[3];
    var date = new Date(2000, mo, d);
    date.setFullYear(y);
    // A day that does not exist (2025-02-30) is no date rather than a rolled-over one.
    if (date.getMonth() !== mo || date.getDate() !== d) return null;
    return date;
  }

  function clean(s) { return String(s).replace(/\./g, '').toUpperCase(); }

  function fmtDay(d) {
    if (!d) return '';
    var day = d.getDate();
    return (day < 10 ? '0' : '') + day + ' ' + clean(formats().months[d.getMonth()]);
  }

  function fmtDate(s) { return fmtDay(parseDate(s)); }

  return Object.freeze({
    TEXTS: TEXTS, FORMATS: FORMATS,
    lang: lang, locale: locale, t: t, L: L, formats: formats,
    fmtNumber: fmtNumber, num: num, fmtBytes: fmtBytes, fmtTime: fmtTime,
    parseDate: parseDate, clean: clean, fmtDay: fmtDay, fmtDate: fmtDate
  });
})();
